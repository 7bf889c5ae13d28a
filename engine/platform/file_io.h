// Whole-file reads and writes, the crash-safe replacement of a file, a run of
// zero bytes into a file, and positioned raw transfers on a disk path.
// Paths are Windows paths (UTF-8). Results are 0 or negative: the negated
// Windows error where the operation says so.

#ifndef TOLVA_ENGINE_PLATFORM_FILE_IO_H_
#define TOLVA_ENGINE_PLATFORM_FILE_IO_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tolva {

// Reads the whole file into `*out` (in 4096-byte pieces); with `trim`,
// trailing blanks, tabs, CRs and LFs are removed. The negated Windows error
// when it cannot be opened (-2: it does not exist) or read.
int read_file(const std::string& path, std::string* out, bool trim);

// Replaces the file's content with `bytes` as `replace_file` does (an
// existing file keeps its attributes). The negated Windows error on failure.
int write_file(const std::string& path, std::string_view bytes);

// Replaces the file so that a crash at any point leaves either the old or the
// new content, never a mix or nothing: the bytes go to a temporary file in the
// same folder (with the old file's attributes), which is flushed and then
// moved over the file with write-through. The negated Windows error on
// failure; the old file is then untouched.
int replace_file(const std::string& path, std::string_view bytes);

// Creates the folders above `path` that do not exist yet. 0, or the negated
// Windows error of the first folder that cannot be created.
int create_parent_dirs(const std::string& path);

// Creates or truncates the file and writes `count` zero bytes at byte
// `offset`, then flushes. The negated Windows error on failure.
int write_file_at(const std::string& path, uint64_t offset, uint64_t count);

// Reads or writes `length` bytes at byte `offset` of the disk at `path`.
// Transfers below 4096 bytes move the whole 4096-byte block at the offset: a
// short write reads the block, puts the caller's bytes at its start and
// writes it back, so the rest of the block keeps its content. 0, -13 when the
// path cannot be opened, -5 when positioning fails or a transfer fails or
// moves fewer bytes than asked. Lengths of 4 GiB or more move in pieces.
int raw_io(const std::string& path, void* buffer, uint64_t offset, uint64_t length, bool read);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_FILE_IO_H_
