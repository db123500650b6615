// SPDX-License-Identifier: MIT
// The kolpack command as a user runs it: each case is a shell command line
// (pipes and redirections included) run in a fresh folder of fixtures, and
// every file it leaves is compared byte for byte with what the C exports
// write for the same input.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "stream_end.hpp"
#include "tool_fixture.hpp"

namespace {

using namespace kolpack_test;

// Ties one path in the fixture folder to what it must hold after a case's command. The table test
// handles "absent" and the "|" alternatives itself and passes each remaining piece to
// ToolTest::Expected, which splits at "+", then tries "pack:", then the names of originals, then
// takes the bytes literally.
struct FileCheck {
  // Taken relative to the test's folder, so "d/e/bin.kol" reaches into folders that the command
  // made.
  const char* path;
  // "NAME": the original NAME; "pack:NAME": the library's compression of
  // it; "A+B": both in a row; "absent": no such file; "A|B": either;
  // anything else: these literal bytes.
  const char* content;
};

// One row of the table. It stays a plain aggregate so that rows can be written as brace lists and
// may leave out the last field.
struct Case {
  // GoogleTest uses this as the test's name suffix, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  const char* command;  // $K is the kolpack binary; runs in the fixture folder
  // The status of the whole shell line. With "&&" the first failing command decides it, with ";"
  // the last one does, and a bare `wait` gives 0 whatever the background jobs returned, so there
  // the files have to show the result. A run killed by a signal counts as 128 plus the signal
  // number.
  int exit_code;
  // Only the files listed are looked at; with an empty list the row rests on its exit code and
  // messages. An empty content string asks for a file that exists and has no bytes, which is not
  // the same as "absent".
  std::vector<FileCheck> files;
  // Left as nullptr, nothing is checked, which suits rows where the shell itself may write a
  // message, as for a run ended by a signal. A part that ends in "\n" also fixes where the message
  // stops, so it fails if more text follows on that line.
  const char* err = nullptr;  // a part of standard error; "" for nothing at all
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would show the parameter as raw bytes instead of the row's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every case: the bytes it writes, its exit code and what it says.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"compress_keeps_input", "$K text", 0, {{"text.kol", "pack:text"}, {"text", "text"}}, ""},
      {"compress_several",
       "$K text bin empty",
       0,
       {{"text.kol", "pack:text"}, {"bin.kol", "pack:bin"}, {"empty.kol", "pack:empty"}},
       ""},
      {"threads_one_per_core",
       "$K -T 0 text bin empty",
       0,
       {{"text.kol", "pack:text"}, {"bin.kol", "pack:bin"}, {"empty.kol", "pack:empty"}},
       ""},
      // Threads that no file takes go into the one file, with the same bytes;
      // a megabyte of input spans several of the threads' blocks.
      {"threads_on_one_file", "$K -T 3 text", 0, {{"text.kol", "pack:text"}}, ""},
      {"threads_on_one_large_file",
       "for i in $(seq 20); do cat text bin; done > big && $K -T 4 -c big > four && "
       "$K -c big > one && cmp four one",
       0,
       {{"text", "text"}},
       ""},
      // Some megabytes of a regular file are read by position, each thread
      // coding a stretch; through a pipe the trees are split instead.
      {"threads_on_a_file_read_by_position",
       "for i in $(seq 80); do cat text bin; done > big && $K -T 4 -k big && "
       "$K -T 3 -c big > three && cat big | $K -T 4 > piped && $K -c big > one && "
       "cmp big.kol one && cmp three one && cmp piped one && $K -d < big.kol | cmp - big",
       0,
       {{"text", "text"}},
       ""},
      // Standard input that is such a file too, left at its end for the
      // next reader; one already read into is coded from where it stands.
      {"threads_on_standard_input_read_by_position",
       "for i in $(seq 80); do cat text bin; done > big && $K -c big > one && "
       "{ $K -T 4 -c > four && cat > rest; } < big && cmp four one && test ! -s rest && "
       "tail -c +1001 big | $K -c > tail && "
       "{ dd bs=1000 count=1 of=/dev/null 2> /dev/null && $K -T 4 -c > rest; } < big && "
       "cmp rest tail",
       0,
       {{"text", "text"}},
       ""},
      // A file of the kernel's states no size: it is read to its end.
      {"threads_on_a_file_of_no_stated_size",
       "test ! -r /proc/version || { $K -T 4 -c /proc/version > four && "
       "$K -c /proc/version > one && cmp four one && test $(wc -c < one) -gt 8; }",
       0,
       {{"text", "text"}},
       ""},
      {"rm_removes_input", "$K --rm text", 0, {{"text.kol", "pack:text"}, {"text", "absent"}}, ""},
      {"decompress",
       "$K -d sample.kol",
       0,
       {{"sample", "sample"}, {"sample.kol", "pack:sample"}},
       ""},
      {"decompress_rm",
       "$K -d --rm sample.kol",
       0,
       {{"sample", "sample"}, {"sample.kol", "absent"}},
       ""},
      {"decompress_threads",
       "cp sample.kol a.kol && cp sample.kol b.kol && $K -dT2 a.kol b.kol",
       0,
       {{"a", "sample"}, {"b", "sample"}},
       ""},
      {"stdin_to_stdout", "$K < text > out", 0, {{"out", "pack:text"}}, ""},
      {"dash_is_stdin", "$K -d - < sample.kol > out", 0, {{"out", "sample"}}, ""},
      {"pipe_through_both", "cat bin | $K | $K -d | cat > out", 0, {{"out", "bin"}}, ""},
      {"stdout_keeps_files",
       "$K -c text > out",
       0,
       {{"out", "pack:text"}, {"text.kol", "absent"}},
       ""},
      {"stdout_empty_file", "$K -c empty > out", 0, {{"out", "pack:empty"}}, ""},
      {"decompress_to_stdout",
       "$K -dc sample.kol > out",
       0,
       {{"out", "sample"}, {"sample", "absent"}},
       ""},
      {"output_name",
       "$K -o custom text",
       0,
       {{"custom", "pack:text"}, {"text.kol", "absent"}},
       ""},
      {"output_name_from_stdin", "$K -d -o back < sample.kol", 0, {{"back", "sample"}}, ""},
      {"no_overwrite",
       "printf old > text.kol; $K text",
       2,
       {{"text.kol", "old"}},
       "text.kol: already exists; not overwritten"},
      {"force_overwrites", "printf old > text.kol; $K -f text", 0, {{"text.kol", "pack:text"}}, ""},
      {"quiet_warning_still_exits_2",
       "printf old > text.kol; $K -q text",
       2,
       {{"text.kol", "old"}},
       ""},
      {"not_compressed",
       "$K -d bogus.kol",
       1,
       {{"bogus", "absent"}},
       "bogus.kol: not a compressed file"},
      {"failure_keeps_earlier_file",
       "printf old > bogus; $K -df bogus.kol",
       1,
       {{"bogus", "old"}},
       "not a compressed file"},
      {"no_such_file",
       "$K missing text",
       1,
       {{"text.kol", "pack:text"}, {"missing.kol", "absent"}},
       "missing: no such file"},
      {"directory_skipped", "mkdir d; $K d", 2, {}, "d: is a directory -- ignored"},
      {"unknown_suffix", "$K -d text", 2, {{"text", "text"}}, "text: unknown suffix -- ignored"},
      {"already_compressed",
       "$K sample.kol",
       2,
       {{"sample.kol.kol", "absent"}},
       "already has the .kol suffix"},
      {"output_folder_missing", "$K -o nowhere/x text", 1, {}, "nowhere/x: no such folder"},
      {"same_file", "$K -f -o text text", 1, {{"text", "text"}}, "same file"},
      // Standard output appended to the input would be read back as it grows.
      {"stdout_is_the_input",
       "cp bin b && $K -c b >> b",
       1,
       {{"b", "bin"}},
       "kolpack: b: input and output are the same file"},
      {"stdout_is_the_input_read_as_stdin",
       "cp sample.kol s.kol && $K -d < s.kol >> s.kol",
       1,
       {{"s.kol", "pack:sample"}},
       "kolpack: stdin: input and output are the same file"},
      {"disk_full", "$K -c text > /dev/full", 1, {}, "disk full"},
      {"test_good", "$K -t sample.kol && $K -t < sample.kol", 0, {{"sample", "absent"}}, ""},
      {"test_verbose", "$K -tv sample.kol", 0, {}, "sample.kol: OK"},
      {"test_bad", "$K -t bogus.kol", 1, {}, "bogus.kol: not a compressed file"},
      {"test_bad_stdin", "$K -t < text", 1, {}, "stdin: not a compressed file"},
      // -t and -l decode already: -d beside them, before or after, keeps them,
      // and nothing is written.
      {"test_then_decompress_tests", "$K -td sample.kol", 0, {{"sample", "absent"}}, ""},
      {"decompress_then_test_tests", "$K -d -t sample.kol", 0, {{"sample", "absent"}}, ""},
      {"list_then_decompress_lists",
       "$K -l --decompress sample.kol > list && grep -q ' sample.kol$' list",
       0,
       {{"sample", "absent"}},
       ""},
      {"forced_progress", "$K --progress -c bin > out", 0, {{"out", "pack:bin"}}, "100%"},
      // Of --progress and --no-progress the last one counts.
      {"progress_then_no_progress",
       "$K --progress --no-progress -c bin > out",
       0,
       {{"out", "pack:bin"}},
       ""},
      {"no_progress_then_progress",
       "$K --no-progress --progress -c bin > out",
       0,
       {{"out", "pack:bin"}},
       "100%"},
      {"output_needs_one_input", "$K -o x text bin", 1, {{"x", "absent"}}, "exactly one input"},
      {"unknown_option", "$K --frobnicate text", 1, {{"text.kol", "absent"}}, "unknown option"},
      {"help", "$K --help > out && grep -q -- --decompress out", 0, {}, ""},
      {"version", "$K -V | grep -q '^kolpack [0-9]'", 0, {}, ""},
      // Output that cannot be written is a failure there too.
      {"help_disk_full", "$K --help > /dev/full", 1, {}, "kolpack: stdout: disk full"},
      {"version_disk_full", "$K -V > /dev/full", 1, {}, "kolpack: stdout: disk full"},

      // One compressed stream holds one file: several inputs into one
      // output are refused before anything is written.
      {"stdout_several_refused",
       "$K -c text bin > out",
       1,
       {{"out", ""}, {"text.kol", "absent"}},
       "the format holds one file"},
      {"stdout_recursive_several_refused",
       "mkdir d && cp text bin d && $K -r -c d > out",
       1,
       {{"out", ""}},
       "the format holds one file"},
      {"output_several_refused", "$K -o x text bin", 1, {{"x", "absent"}}, "exactly one input"},
      // Also when they come from the walk of -r, restoring: each would
      // replace the one before under -f.
      {"output_recursive_restore_several_refused",
       "mkdir d && cp sample.kol d/a.kol && cp sample.kol d/b.kol && $K -d -f -r -o x d",
       1,
       {{"x", "absent"}, {"d/a", "absent"}, {"d/b", "absent"}},
       "exactly one input"},
      {"stdout_decompress_several",
       "cp sample.kol a.kol && $K -dc sample.kol a.kol > out",
       0,
       {{"out", "sample+sample"}},
       ""},
      // What -t can and cannot find: each stream after the signature.
      {"test_signature_only", "printf 'ZEVLZSS1' > e.kol && $K -t e.kol", 0, {}, ""},
      {"test_lone_flag_byte", "printf 'ZEVLZSS1\\000' > e.kol && $K -t e.kol", 0, {}, ""},
      {"test_worked_example",
       "printf 'ZEVLZSS1\\005a\\356\\377a' > e.kol && $K -t e.kol && $K -dc e.kol > out",
       0,
       {{"out", "aaaaaaaaaaaaaaaaaaaa"}},
       ""},
      {"test_reference_cut",
       "printf 'ZEVLZSS1\\000\\334' > e.kol && $K -t e.kol",
       1,
       {},
       "e.kol: ends where the compressor never ends a stream"},
      {"test_literal_cut", "printf 'ZEVLZSS1\\003a' > e.kol && $K -t e.kol", 1, {}, "cut short"},
      {"test_full_group_without_closing_flag",
       "printf 'ZEVLZSS1\\377abcdefgh' > e.kol && $K -t e.kol",
       1,
       {},
       "cut short"},
      {"test_cut_corpus_file",
       "head -c $(( $(wc -c < sample.kol) - 1 )) sample.kol > c.kol; "
       "head -c 200 sample.kol > d.kol; $K -t c.kol d.kol",
       1,
       {},
       "cut short"},
      {"test_verbose_says_what_it_cannot_find",
       "$K -tv sample.kol",
       0,
       {},
       "damaged bytes, joined streams"},
      {"decompress_cut_warns_and_keeps_input",
       "printf 'ZEVLZSS1\\003a' > c.kol && $K -d --rm c.kol",
       2,
       {{"c.kol", "ZEVLZSS1\003a"}, {"c", "a"}},
       "c.kol: ends where the compressor never ends a stream: it was cut short; input kept"},
      {"decompress_cut_without_rm",
       "printf 'ZEVLZSS1\\000\\334' > c.kol && $K -d c.kol",
       2,
       {{"c", ""}},
       "c.kol: ends where the compressor never ends a stream: it was cut short\n"},
      // gzip's habits.
      {"levels_accepted",
       "$K -9 text && $K -1 --fast --best -f text -k",
       0,
       {{"text.kol", "pack:text"}, {"text", "text"}},
       ""},
      {"keep_long_option", "$K --keep text", 0, {{"text.kol", "pack:text"}, {"text", "text"}}, ""},
      {"recursive_compress",
       "mkdir -p d/e && cp text d && cp bin d/e && cp sample.kol d && ln -s ../empty d/link && "
       "$K -r d",
       0,
       {{"d/text.kol", "pack:text"},
        {"d/e/bin.kol", "pack:bin"},
        {"d/sample.kol.kol", "absent"},
        {"d/link.kol", "absent"}},
       ""},
      // The walk is over before the first output is made, and with -f too it
      // leaves out what carries the suffix: no output is taken again, by
      // either mode, with any suffix or number of threads.
      {"recursive_force_takes_no_output_again",
       "mkdir -p d/e && cp text d && cp bin d/e && $K -rf -T 4 -S _z d && $K -rf -S _z d && "
       "rm d/text d/e/bin && $K -drf -T 4 -S _z d && $K -drf -S _z d",
       0,
       {{"d/text_z", "pack:text"},
        {"d/e/bin_z", "pack:bin"},
        {"d/text", "text"},
        {"d/e/bin", "bin"},
        {"d/text_z_z", "absent"},
        {"d/e/bin_z_z", "absent"}},
       ""},
      {"recursive_force_follows_links",
       "mkdir d && ln -s ../empty d/link && $K -rf d",
       0,
       {{"d/link.kol", "pack:empty"}},
       ""},
      // Links that lead back up the tree: each folder is walked once, and
      // the links that lead to one already walked are named and passed
      // over (timeout ends a walk that goes round them).
      {"recursive_force_link_loops",
       "mkdir -p d/s && cp text d/s && ln -s .. d/s/up && ln -s ../.. d/s/top && "
       "timeout 20 $K -rf d",
       2,
       {{"d/s/text.kol", "pack:text"}},
       "a folder that the walk has taken already -- ignored"},
      {"recursive_quiet_link_loop", "mkdir d && ln -s . d/self && timeout 20 $K -rfq d", 2, {}, ""},
      {"recursive_decompress",
       "mkdir -p d/e && cp sample.kol d/e && cp text d && $K -dr d",
       0,
       {{"d/e/sample", "sample"}, {"d/text", "text"}, {"d/text.kol", "absent"}},
       ""},
      // A FIFO that someone put in the tree is not waited on, also where a
      // named one is read (timeout ends a run that waits).
      {"recursive_test_skips_a_fifo",
       "mkdir d && cp sample.kol d && mkfifo d/p.kol && timeout 20 $K -t -r d",
       2,
       {},
       "d/p.kol: not a regular file -- ignored"},
      {"recursive_list_skips_a_fifo",
       "mkdir d && cp sample.kol d && mkfifo d/p.kol && timeout 20 $K -l -r d > out",
       2,
       {},
       "d/p.kol: not a regular file -- ignored"},
      {"recursive_stdout_skips_a_fifo",
       "mkdir d && cp sample.kol d && mkfifo d/p.kol && timeout 20 $K -dc -r d > out",
       2,
       {{"out", "sample"}},
       "d/p.kol: not a regular file -- ignored"},
      {"recursive_forced_stdout_skips_a_fifo",
       "mkdir d && cp sample.kol d && mkfifo d/p.kol && timeout 20 $K -dcf -r d > out",
       2,
       {{"out", "sample"}},
       "d/p.kol: not a regular file -- ignored"},
      {"directory_without_recursion",
       "mkdir d && cp text d && $K d",
       2,
       {{"d/text.kol", "absent"}},
       "d: is a directory -- ignored"},
      {"suffix",
       "$K -S .z text && mv text orig && $K -d -S .z text.z",
       0,
       {{"text.z", "pack:text"}, {"text", "text"}},
       ""},
      {"suffix_long_option", "$K --suffix=_k text", 0, {{"text_k", "pack:text"}}, ""},
      {"suffix_bad", "$K -S a/b text", 1, {{"text.kol", "absent"}}, "not a suffix: 'a/b'"},
      // Unknown options, in both spellings: exit 1 and nothing done.
      {"unknown_long_with_value",
       "$K --bogus=1 text",
       1,
       {{"text.kol", "absent"}},
       "kolpack: unknown option '--bogus'\n"},
      {"unknown_short", "$K -Y text", 1, {{"text.kol", "absent"}}, "unknown option '-Y'"},
      {"unknown_short_in_a_group",
       "$K -kY text",
       1,
       {{"text.kol", "absent"}},
       "unknown option '-Y'"},
      {"value_for_a_flag",
       "$K --keep=1 text",
       1,
       {{"text.kol", "absent"}},
       "option '--keep' takes no value"},
      {"ambiguous_prefix", "$K --s text", 1, {{"text.kol", "absent"}}, "'--s' is ambiguous"},
      {"unique_prefix", "$K --dec sample.kol", 0, {{"sample", "sample"}}, ""},
      {"missing_value", "$K text -o", 1, {{"text.kol", "absent"}}, "option '-o' needs a value"},
      // -o - is standard output.
      {"output_dash_is_stdout",
       "$K -o - text > out",
       0,
       {{"out", "pack:text"}, {"-", "absent"}, {"text.kol", "absent"}},
       ""},
      {"output_dash_decompress", "$K -d -o - < sample.kol > out", 0, {{"out", "sample"}}, ""},
      // Two outputs asked for are a usage error, in either order and either
      // spelling, before anything is written; the same one twice is one.
      {"stdout_then_output_refused",
       "$K -c -o out text > so",
       1,
       {{"out", "absent"}, {"so", ""}, {"text.kol", "absent"}},
       "kolpack: two outputs given, standard output and 'out': give one\n"},
      {"output_then_stdout_refused",
       "$K -o out --stdout text > so",
       1,
       {{"out", "absent"}, {"so", ""}},
       "two outputs given, 'out' and standard output"},
      {"output_dash_then_output_refused",
       "$K -o - --output=out text > so",
       1,
       {{"out", "absent"}, {"so", ""}},
       "two outputs given, standard output and 'out'"},
      {"output_then_output_dash_refused",
       "$K -o out -o - text > so",
       1,
       {{"out", "absent"}, {"so", ""}},
       "two outputs given, 'out' and standard output"},
      {"two_output_names_refused",
       "$K -o a -o b text",
       1,
       {{"a", "absent"}, {"b", "absent"}},
       "two outputs given, 'a' and 'b'"},
      {"decompress_stdout_and_output_refused",
       "$K -dc -o out sample.kol > so",
       1,
       {{"out", "absent"}, {"so", ""}, {"sample", "absent"}},
       "two outputs given"},
      {"same_output_name_twice", "$K -o a -o a text", 0, {{"a", "pack:text"}}, ""},
      {"stdout_and_output_dash", "$K -c -o - text > out", 0, {{"out", "pack:text"}}, ""},
      // -t and -l write no file: a name for one is refused, standard output
      // (where -l writes its list) is not.
      {"test_with_output_refused",
       "$K -t -o out sample.kol",
       1,
       {{"out", "absent"}},
       "kolpack: -t and -l write no file: -o 'out' has no use\n"},
      {"output_with_test_refused",
       "$K -o out -t sample.kol sample.kol",
       1,
       {{"out", "absent"}},
       "-o 'out' has no use"},
      {"list_with_output_refused",
       "$K -l --output=out sample.kol > list",
       1,
       {{"out", "absent"}, {"list", ""}},
       "-o 'out' has no use"},
      {"test_and_list_with_stdout", "$K -tc sample.kol && $K -l -o - sample.kol > list", 0, {}, ""},
      // Messages name what failed.
      {"stdout_disk_full", "$K -c text > /dev/full", 1, {}, "kolpack: stdout: disk full"},
      {"output_device_disk_full", "$K -o /dev/full text", 1, {}, "kolpack: /dev/full: disk full"},
      {"stdin_not_compressed",
       "$K -d < text > out",
       1,
       {},
       "kolpack: stdin: not a compressed file"},
      // A failed or refused run leaves an existing output as it was.
      {"missing_input_over_output",
       "printf old > missing.kol; $K -f missing",
       1,
       {{"missing.kol", "old"}},
       "missing: no such file"},
      {"folder_as_input_over_output",
       "mkdir d; printf old > d.kol; $K -f d",
       2,
       {{"d.kol", "old"}},
       "is a directory"},
      // Links: never read through unless -f, never written through.
      {"symlink_input_ignored",
       "ln -s text link && $K link",
       2,
       {{"link.kol", "absent"}},
       "link: is a symbolic link -- ignored"},
      {"symlink_input_forced", "ln -s text link && $K -f link", 0, {{"link.kol", "pack:text"}}, ""},
      {"symlink_output_not_written_through",
       "printf old > important && ln -s important text.kol && $K -f text && test ! -L text.kol",
       0,
       {{"important", "old"}, {"text.kol", "pack:text"}},
       ""},
      {"symlink_output_kept_without_force",
       "printf old > important && ln -s important text.kol && $K text && test -L text.kol",
       2,
       {{"important", "old"}},
       "already exists"},
      {"decompress_through_link_keeps_target",
       "printf old > important && ln -s important sample && $K -df sample.kol && "
       "test ! -L sample",
       0,
       {{"important", "old"}, {"sample", "sample"}},
       ""},
      {"fifo_input_ignored_without_waiting",
       "mkfifo f && $K f",
       2,
       {{"f.kol", "absent"}},
       "f: not a regular file -- ignored"},
      {"fifo_input_to_stdout",
       "mkfifo f && { cat text > f & } && $K -c f > out && wait",
       0,
       {{"out", "pack:text"}},
       ""},
      // Devices and FIFOs are written into, never replaced.
      {"output_dev_null",
       "$K -f -o /dev/null text && $K -o /dev/null bin && test -c /dev/null",
       0,
       {},
       ""},
      {"output_dev_stdout",
       "$K -f -o /dev/stdout text > out && test -L /dev/stdout",
       0,
       {{"out", "pack:text"}},
       ""},
      {"output_fifo",
       "mkfifo p && { cat p > got & } && $K -o p text && wait && test -p p",
       0,
       {{"got", "pack:text"}},
       ""},
      {"decompress_into_fifo",
       "mkfifo sample && { cat sample > got & } && $K -d sample.kol && wait && test -p sample",
       0,
       {{"got", "sample"}},
       ""},
      // Descriptor 2 closed: the progress text must not land in the output.
      {"stderr_closed_progress",
       "$K --progress -c bin > out 2>&- && $K --progress bin 2>&-",
       0,
       {{"out", "pack:bin"}, {"bin.kol", "pack:bin"}},
       ""},
      {"stdout_closed",
       "$K text >&- && $K -dc sample.kol >&-",
       1,
       {{"text.kol", "pack:text"}},
       "stdout"},
      // The list is the output of -l: with nowhere to go, the run fails.
      {"list_stdout_closed", "$K -l sample.kol >&-", 1, {}, "kolpack: stdout: bad file descriptor"},
      // Modes: the input's permission bits, never a set-id or sticky bit.
      {"mode_private",
       "chmod 600 text && $K text && stat -c %a text.kol > mode",
       0,
       {{"mode", "600\n"}},
       ""},
      {"mode_from_stdin_follows_umask",
       "umask 027 && $K -o out < text && stat -c %a out > mode",
       0,
       {{"mode", "640\n"}, {"out", "pack:text"}},
       ""},
      {"setid_skipped",
       "chmod 4755 text && $K text",
       2,
       {{"text.kol", "absent"}},
       "text: is set-user-ID or set-group-ID -- ignored"},
      {"setgid_skipped_on_restore",
       "chmod 2644 sample.kol && $K -d sample.kol",
       2,
       {{"sample", "absent"}},
       "set-user-ID or set-group-ID"},
      {"setid_forced_drops_bits",
       "chmod 6755 text && $K -f text && stat -c %a text.kol > mode",
       0,
       {{"mode", "755\n"}, {"text.kol", "pack:text"}},
       ""},
      {"sticky_dropped",
       "chmod 1644 text && $K text && stat -c %a text.kol > mode",
       0,
       {{"mode", "644\n"}},
       ""},
      // A file size limit: with SIGXFSZ ignored the write fails and is
      // named; otherwise the signal ends the run. Nothing is left either way.
      {"file_size_limit_ignored",
       "trap '' XFSZ; ulimit -f 8; $K bin",
       1,
       {{"bin.kol", "absent"}},
       "kolpack: bin.kol: file too large"},
      {"file_size_limit_signal", "ulimit -f 8; $K bin", 128 + 25, {{"bin.kol", "absent"}}, nullptr},
      // Durability options.
      {"sync",
       "$K --sync text && $K --sync -c bin > out",
       0,
       {{"text.kol", "pack:text"}, {"out", "pack:bin"}},
       ""},
      // Sixteen runs into one name at once: one whole result stands there.
      {"sixteen_into_one_name",
       "for i in 1 2 3 4 5 6 7 8; do $K -qf -o out text & $K -qf -o out bin & done; wait",
       0,
       {{"out", "pack:text|pack:bin"}},
       nullptr},
  };
  return cases;
}

// Serves both the table and the single tests below. GoogleTest sees them as two suites,
// Lines/Command and Command, so the shared maps are built and freed once for each. The TEST_F
// bodies have no parameter and must not call GetParam, which would abort the program.
class Command : public ToolTest, public ::testing::WithParamInterface<Case> {};

// Runs the row's command once, then checks exit code, files and messages in that order. The last
// scan for names that begin with a dot covers only the top level of the folder, not folders the
// command made inside it.
TEST_P(Command, WritesTheLibrarysBytes) {
  const Case& c = GetParam();
  // A wrong exit code does not stop the test, so the files and messages are still compared and
  // reported with it.
  EXPECT_EQ(Run(c.command), c.exit_code) << c.command << "\n" << Err();
  for (const FileCheck& check : c.files) {
    // The conversion to std::string makes this compare characters, not pointers. The word counts
    // only as the whole content, not as one of several alternatives. The existence test follows
    // links, so a link with no target counts as absent too.
    if (std::string(check.content) == "absent") {
      EXPECT_FALSE(fs::exists(dir_ / check.path)) << check.path;
      continue;
    }
    // Stops the test here, because the read below needs the file; the row's later files and its
    // messages then go unchecked.
    ASSERT_TRUE(fs::exists(dir_ / check.path)) << check.path;
    std::string content = check.content;
    // Reads through a symbolic link, so equal bytes do not show whether the path is a link. Rows
    // that care add `test -L` or `test ! -L` to their command.
    Bytes got = ReadAll(dir_ / check.path);
    bool matched = false;
    // Tries each alternative between bars. For "pack:text|pack:bin" the first bar is at 9, so the
    // first piece is the 9 characters from 0; then from becomes 10 and no further bar is found.
    // The count npos - 10 is larger than what is left, and substr cuts it to the end, giving
    // "pack:bin". A content without a bar takes a single turn.
    for (std::string::size_type from = 0;;) {
      std::string::size_type bar = content.find('|', from);
      // The comparison binds tighter than |=, so one matching alternative is enough and a later
      // mismatch cannot undo it.
      matched |= got == Expected(content.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    EXPECT_TRUE(matched) << check.path << " should hold " << check.content;
  }
  // Empty text is a demand for silence, so it needs its own branch: searching for "" would succeed
  // in any output.
  if (c.err != nullptr && *c.err == '\0') {
    EXPECT_EQ(Err(), "");
  } else if (c.err != nullptr) {
    EXPECT_NE(Err().find(c.err), std::string::npos) << Err();
  }
  // A temporary output never stays behind, whatever happened.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Lines, Command, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Packs and restores a file with a known old time and mode, then compares both results with the
// original's own metadata. Comparing with the original rather than with a fixed number keeps the
// test independent of the time zone in which touch reads the date.
TEST_F(Command, TimeStampAndPermissionsTravel) {
  // The original is moved to orig before unpacking: this frees the name text for the restored file
  // and keeps the first file's time stamp for the comparison, as a rename does not change it.
  ASSERT_EQ(Run("touch -d '2001-02-03 04:05:06' text && chmod 640 text && $K text && "
                "mv text orig && $K -d text.kol"),
            0)
      << Err();
  // The word struct is needed because a function called stat hides the type name. The calls below
  // use ASSERT so that a structure that was not filled is never compared.
  struct stat orig, packed, restored;
  ASSERT_EQ(::stat((dir_ / "orig").c_str(), &orig), 0);
  ASSERT_EQ(::stat((dir_ / "text.kol").c_str(), &packed), 0);
  ASSERT_EQ(::stat((dir_ / "text").c_str(), &restored), 0);
  for (const struct stat* st : {&packed, &restored}) {
    // The mask drops the file type but keeps the set-id and sticky bits along with the
    // permissions, so equality with 0640 also shows that none of those three bits is set.
    EXPECT_EQ(st->st_mode & 07777, 0640u);
    EXPECT_EQ(st->st_mtim.tv_sec, orig.st_mtim.tv_sec);
    EXPECT_EQ(st->st_mtim.tv_nsec, orig.st_mtim.tv_nsec);
  }
  EXPECT_TRUE(ReadAll(dir_ / "text") == originals_->at("text"));
}

TEST_F(Command, ListShowsBothSizes) {
  // The bad file makes the exit code 1, yet the good one must still be listed. Standard output
  // goes into the file list, so Out() would be empty here.
  ASSERT_EQ(Run("$K -l sample.kol bogus.kol > list"), 1);
  Bytes bytes = ReadAll(dir_ / "list");
  std::string list(bytes.begin(), bytes.end());
  EXPECT_NE(list.find(std::to_string(packed_->at("sample").size())), std::string::npos) << list;
  // The size must appear as plain digits without grouping. For sample that is 20390: 500 lines of
  // 37 fixed characters and a newline, plus 1390 digits for the numbers 0 to 499.
  EXPECT_NE(list.find(std::to_string(originals_->at("sample").size())), std::string::npos) << list;
  EXPECT_EQ(list.find("bogus"), std::string::npos) << list;
  // The complaint belongs on standard error only; the check above makes sure that the listing does
  // not mention the file.
  EXPECT_NE(Err().find("bogus.kol: not a compressed file"), std::string::npos);
}

// Names that someone else may have chosen reach the terminal with their
// control characters escaped, in messages and in the list alike: no escape
// sequence of a name reaches the terminal, and no name begins a line.
TEST_F(Command, ControlCharactersOfNamesAreShownEscaped) {
  // "a", ESC, "]0;x", BEL, a line end, U+009B as UTF-8, "b".
  const std::string name = "a\033]0;x\007\n\302\233b", shown = "a\\033]0;x\\007\\012\\302\\233b";
  WriteAll(dir_ / name, originals_->at("text"));
  WriteAll(dir_ / (name + ".kol"), packed_->at("text"));
  const char* const commands[] = {
      "$K \"$N\"",          // the output exists already
      "$K -d \"$N.kol\"",   // and so does the restored file
      "$K -v -f \"$N\"",    // created
      "$K \"$N.missing\"",  // no such file
      "$K -l \"$N.kol\"",   // listed
      "$K -l -r .",         // found by the walk
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    Run("export N=" + Quoted(name) + "; " + command);
    const std::string said = Out() + Err();
    EXPECT_NE(said.find(shown), std::string::npos) << said;
    for (const char* raw : {"\033", "\007", "\302\233", "\n]0"})
      EXPECT_EQ(said.find(raw), std::string::npos) << said;
  }
}

// The end check steps over whole groups when it can: every prefix of a real
// stream must be judged the same whether its bytes come at once or one by
// one, and only the whole stream (of those that end after a flag byte's
// items) ends as the compressor ends one.
TEST_F(Command, StreamEndSeesTheSameInAnyPieces) {
  for (const char* name : {"text", "bin", "sample", "empty"}) {
    const Bytes& packed = packed_->at(name);
    // The upper bound is included, so the last round covers the whole stream. Each prefix is fed
    // again from its start, so the work grows with the square of the stream's length; larger
    // fixtures would slow this test quickly.
    for (std::size_t length = 0; length <= packed.size(); ++length) {
      // Fresh objects for each prefix, as the state left by Feed belongs to the bytes seen so far.
      kolpack::tool::StreamEnd whole, bytes;
      whole.Feed(packed.data(), length);
      // At length 0 this loop makes no call while the other object got one empty Feed, so an empty
      // Feed must leave the verdict unchanged.
      for (std::size_t i = 0; i < length; ++i) bytes.Feed(packed.data() + i, 1);
      // Stops at the first difference, which names the shortest failing prefix and avoids a report
      // for each of the thousands that may follow.
      ASSERT_EQ(whole.WriterEnd(), bytes.WriterEnd()) << name << " cut to " << length;
      if (length == packed.size()) {
        EXPECT_TRUE(whole.WriterEnd()) << name;
      } else if (length < 8) {
        // The signature ZEVLZSS1 is 8 bytes long, so a shorter prefix cannot be a finished stream.
        // From 8 bytes up to the full length only the agreement of both objects is asked for,
        // because a shorter prefix can end validly too: the table accepts a file that holds just
        // the signature.
        EXPECT_FALSE(whole.WriterEnd()) << name;
      }
    }
  }
}

// Needs a terminal: `script` gives the command one.
TEST_F(Command, TerminalsAreRefusedForCompressedData) {
  // The shell returns nonzero when the program is not installed, and the test is then skipped
  // rather than failed.
  if (std::system("command -v script > /dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  struct TerminalCase {
    const char* command;  // run with a terminal as standard input and output
    int exit_code;
    // Standard output and standard error both arrive on the terminal, so this may come from
    // either. It must lie within one line, as a terminal normally turns each newline into a
    // carriage return and a newline.
    const char* shown;  // a part of what the terminal shows
  };
  // The first four rows are refusals in each direction, with and without a named file. The last
  // two must succeed: restored text may be shown, and -f lets compressed data through, seen here
  // by its readable signature.
  const TerminalCase cases[] = {
      {"$K -c text", 1, "not written to a terminal"},
      {"$K", 1, "stdout: compressed data not written to a terminal"},
      {"$K -d", 1, "stdin: compressed data not read from a terminal"},
      {"$K -t", 1, "not read from a terminal"},
      {"$K -d -c sample.kol", 0, "the same words again"},  // restored data may go to one
      {"$K -f -c empty", 0, "ZEVLZSS1"},
  };
  for (const TerminalCase& c : cases) {
    // With -e, script returns the command's own exit code, -q drops its start and end messages,
    // and /dev/null takes the recording, while what the terminal shows goes to the file shown. The
    // command stands inside double quotes, so the outer shell fills in $K and a command here must
    // not contain double quotes itself.
    std::string line = std::string("script -qec \"") + c.command + "\" /dev/null > shown";
    EXPECT_EQ(Run(line), c.exit_code) << c.command;
    EXPECT_NE(ReadText(dir_ / "shown").find(c.shown), std::string::npos)
        << c.command << ": " << ReadText(dir_ / "shown");
  }
}

// The help, the completion and the manual page come from, or are held
// against, the one option table: every long option that --help shows can be
// completed and is in the manual page.
TEST_F(Command, HelpCompletionAndManualAgree) {
  ASSERT_EQ(Run("$K --help"), 0);
  std::string help = Out();
  // The completion script is read from the folder of the binary, the manual page from the source
  // tree.
  std::string completion = ReadText(fs::path(KOLPACK_TOOL).parent_path() / "kolpack.bash");
  std::string manual = ReadText(fs::path(KOLPACK_SOURCE_DIR) / "tools/kolpack/kolpack.1");
  ASSERT_FALSE(completion.empty());
  int seen = 0;
  // Takes each "--" in the help text as the start of an option name, so a double dash in its prose
  // would be looked up as an option as well. The search resumes after the two dashes just handled.
  for (std::string::size_type at = help.find("--"); at != std::string::npos;
       at = help.find("--", at + 2)) {
    // Cuts the name before a value or separator, so "--suffix=" followed by a value gives
    // "--suffix". If none of these characters follows, substr takes the rest of the text.
    std::string::size_type end = help.find_first_of(" =,\n", at);
    std::string option = help.substr(at, end - at);
    ++seen;
    // The spaces on both sides stop a name from matching as the beginning of a longer one. They
    // also mean that the completion script has to list its options with a space before and after
    // each.
    EXPECT_NE(completion.find(" " + option + " "), std::string::npos) << option;
    // The manual page writes each dash of an option as a backslash and a dash, so the name is
    // brought into that form before the search.
    std::string escaped = "\\-\\-" + option.substr(2);
    // Starts at 4, after the two dashes already escaped. For "--a-b" the remaining dash is at 5;
    // the backslash goes in at 5 and moves the dash to 6, so the search goes on from 7. A step of
    // one would find the same dash again and never end.
    for (std::string::size_type dash = escaped.find('-', 4); dash != std::string::npos;
         dash = escaped.find('-', dash + 2))
      escaped.insert(dash, "\\");
    EXPECT_NE(manual.find(escaped), std::string::npos) << option << " in kolpack.1";
  }
  // Without this the loop would pass on a help text that shows no options at all. It counts
  // occurrences, so an option mentioned twice counts twice.
  EXPECT_GT(seen, 15);
}

TEST_F(Command, CompletionLoadsInBash) {
  if (std::system("command -v bash > /dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  // The script is in single quotes, so bash and not the outer shell expands $B and COMPREPLY; $B
  // reaches it because Run exports it. COMP_WORDS and COMP_CWORD are set by hand as bash would set
  // them on a Tab press, with COMP_CWORD the index of the word being completed: 1 for "--decom", 2
  // for the empty word after -T.
  ASSERT_EQ(Run("bash -c 'source \"$B/kolpack.bash\" && complete -p kolpack && "
                "COMP_WORDS=(kolpack --decom) COMP_CWORD=1 && _kolpack && "
                "echo \"words: ${COMPREPLY[*]}\" && "
                "COMP_WORDS=(kolpack -T \"\") COMP_CWORD=2 && _kolpack && "
                "echo \"counts: ${COMPREPLY[*]}\"'"),
            0)
      << Err();
  std::string out = Out();
  EXPECT_NE(out.find("complete -F _kolpack kolpack"), std::string::npos) << out;
  // The newline right after the word shows that it is the only candidate, since all candidates are
  // joined with spaces on this line.
  EXPECT_NE(out.find("words: --decompress\n"), std::string::npos) << out;
  EXPECT_NE(out.find("counts: 0 1 2 4 8\n"), std::string::npos) << out;
}

TEST_F(Command, MagicEntryNamesTheFormat) {
  if (std::system("command -v file > /dev/null 2>&1") != 0) GTEST_SKIP() << "no file(1)";
  // The -m option makes file use the given magic file instead of its default ones. The commands
  // are joined with ";", so only the status of the last file call reaches the assertion.
  ASSERT_EQ(Run("file -m \"$S/tools/kolpack/kolpack.magic\" sample.kol empty text; "
                "printf 'ZEVLZSS1' > e.kol; file -b -m \"$S/tools/kolpack/kolpack.magic\" e.kol"),
            0)
      << Err();
  std::string out = Out();
  EXPECT_NE(out.find("sample.kol: KOLPACK compressed data"), std::string::npos) << out;
  EXPECT_EQ(out.find("text: KOLPACK"), std::string::npos) << out;
  EXPECT_EQ(out.find("empty: KOLPACK"), std::string::npos) << out;
  // The leading newline asks for a line that starts with the description. Only the second call,
  // run with -b, prints no file name, so this is the verdict on e.kol, which holds the signature
  // and nothing else.
  EXPECT_NE(out.find("\nKOLPACK compressed data\n"), std::string::npos) << out;
}

}  // namespace
