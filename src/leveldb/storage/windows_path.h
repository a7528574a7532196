// UTF-8 strings to and from the UTF-16 of the Windows wide-character API, and system error
// codes as errno values. Windows only: the storage passes every path through `WidePath`, the
// command-line tool its path checks and its arguments. Defined in windows_fs.cc.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

#include "leveldb/errors/error.h"

namespace leveldb::storage {

// The UTF-16 form of a UTF-8 path. Bytes that are not UTF-8 give an `ErrOS` (EILSEQ) for the
// operation op on the path, never a mangled name.
[[nodiscard]] Result<std::wstring> WidePath(const std::string& path, const char* op);

// The UTF-8 form of UTF-16 text (a name from a directory listing, an argument); an unpaired
// surrogate becomes U+FFFD.
std::string Utf8(std::wstring_view text);

// The errno value closest to a system error code (GetLastError), for `ErrOS`: ENOENT for a
// missing file or folder, EEXIST for an existing one, EAGAIN for a held lock, EIO for codes
// without a closer match.
int ErrnoFromSystem(unsigned long code);

}  // namespace leveldb::storage

#endif  // _WIN32
