# SPDX-License-Identifier: MIT
"""The one exception of the kolpack package."""


class KolpackError(OSError):
    """A compression or decompression failed.

    ``code`` is the library's DOS error number (11: not a compressed file,
    8: out of memory, ...) and ``reason`` the same in words.
    """

    def __init__(self, code, reason):
        # One argument only, so that errno stays None: a DOS number is not
        # an errno value.
        super().__init__(f"{reason} (error {code})")
        self.code = code
        self.reason = reason

    def __reduce__(self):
        return type(self), (self.code, self.reason)
