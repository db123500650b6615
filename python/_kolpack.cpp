// SPDX-License-Identifier: MIT
// _kolpack: the compiled half of the kolpack Python package.
//
// One-shot compress and decompress over any object with a contiguous buffer,
// and the library's two push-style streaming coders, on which
// KolpackCompressor, KolpackDecompressor and KolpackFile are built.
//
// The GIL is released while the library codes, so threads working on
// different data run at once. Each streaming coder has a lock of its own,
// taken only after the GIL is released: threads sharing one coder take
// turns, and none holds the GIL while it waits.
//
// A failed operation becomes kolpack.KolpackError (defined in Python, in
// kolpack/_errors.py) carrying the library's DOS number and its words.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "kolpack/kolpack.hpp"

namespace py = pybind11;

namespace {

// A failed library operation on its way to Python.
struct Failure {
  kolpack::Error error;
};

// The bytes of a bytes-like object, held for as long as this lives: the
// exporter (a bytearray, say) cannot be resized meanwhile, so the bytes stay
// valid while the GIL is released.
class ByteView {
 public:
  explicit ByteView(py::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~ByteView() { PyBuffer_Release(&view_); }
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;

  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

py::bytes ToBytes(const std::vector<std::uint8_t>& data) {
  return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

std::vector<std::uint8_t> ValueOrThrow(kolpack::Result<std::vector<std::uint8_t>>&& result) {
  if (!result) throw Failure{result.error()};
  return std::move(result).value();
}

py::bytes Compress(py::handle data) {
  ByteView view(data);
  std::vector<std::uint8_t> packed;
  {
    py::gil_scoped_release unlocked;
    packed = ValueOrThrow(kolpack::compress(view.bytes()));
  }
  return ToBytes(packed);
}

py::bytes Decompress(py::handle data) {
  ByteView view(data);
  std::vector<std::uint8_t> restored;
  {
    py::gil_scoped_release unlocked;
    restored = ValueOrThrow(kolpack::decompress(view.bytes()));
  }
  return ToBytes(restored);
}

// A push-style coder of the C++ interface (StreamEncoder or StreamDecoder)
// with the vector it appends its output to. Each call hands back what the
// coder made of the piece, so the vector never holds more than one piece's
// output. A call after finish(), or finish() twice, is refused as ValueError.
template <class Coder>
class Streaming {
 public:
  py::bytes Feed(py::handle data) {
    ByteView view(data);
    return Run([&view](Coder& coder) { return coder.write(view.bytes()); });
  }

  py::bytes Finish() {
    return Run([this](Coder& coder) {
      if (finished_) return kolpack::Error(kolpack::Reason::InvalidCall);
      finished_ = true;
      return coder.finish();
    });
  }

 private:
  template <class Step>
  py::bytes Run(Step step) {
    std::vector<std::uint8_t> made;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> hold(lock_);
      kolpack::Error error = step(coder_);
      made.swap(out_);
      if (error.reason() == kolpack::Reason::InvalidCall)
        throw std::invalid_argument("the stream has already ended");
      if (error) throw Failure{error};
    }
    return ToBytes(made);
  }

  std::mutex lock_;
  std::vector<std::uint8_t> out_;  // before coder_, which appends to it
  Coder coder_{out_};
  bool finished_ = false;
};

using Encoder = Streaming<kolpack::StreamEncoder>;
using Decoder = Streaming<kolpack::StreamDecoder>;

void RaiseFailure(const kolpack::Error& error) {
  try {
    py::object type = py::module_::import("kolpack._errors").attr("KolpackError");
    py::object value = type(error.code(), error.message());
    PyErr_SetObject(type.ptr(), value.ptr());
  } catch (py::error_already_set& missing) {
    // The package's Python half is missing; say what failed all the same.
    PyErr_Format(PyExc_OSError, "%s (error %u)", error.message(), unsigned{error.code()});
  }
}

}  // namespace

PYBIND11_MODULE(_kolpack, m) {
  m.doc() = "The compiled coders of the kolpack package; use the kolpack module instead.";
  m.attr("library_version") = kolpack::version();

  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Failure& failure) {
      RaiseFailure(failure.error);
    }
  });

  m.def("compress", &Compress, py::arg("data"),
        "The compressed form of a bytes-like object: the signature and the token stream.");
  m.def("decompress", &Decompress, py::arg("data"),
        "The bytes that a compressed bytes-like object restores to.");

  py::class_<Encoder>(m, "Encoder")
      .def(py::init<>())
      .def("feed", &Encoder::Feed, py::arg("data"))
      .def("finish", &Encoder::Finish);
  py::class_<Decoder>(m, "Decoder")
      .def(py::init<>())
      .def("feed", &Decoder::Feed, py::arg("data"))
      .def("finish", &Decoder::Finish);
}
