// libarchive and libzip (and what they pull in: libxml2, the compressors,
// nettle) are loaded on first use rather than at start: only installing an
// agent's binary from the registry needs them. The program is not linked
// against either; these definitions of the functions it calls load the
// library once and forward. Without the library each gives a failure value;
// callers check LibarchiveError()/LibzipError() first to say why.
#include "agents/archive_lazy.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include "core/lazy_library.h"

namespace {

// One list feeds both the enum and the name table below, so a function's enumerator and its name
// share a position: archive_error_string is 0 and archive_entry_size is 12. A function added here
// also needs its own forwarding definition further down.
#define LIBARCHIVE_FUNCTIONS(X)      \
  X(archive_error_string)            \
  X(archive_read_new)                \
  X(archive_read_free)               \
  X(archive_read_append_filter)      \
  X(archive_read_support_format_tar) \
  X(archive_read_open_fd)            \
  X(archive_read_next_header)        \
  X(archive_read_data)               \
  X(archive_entry_pathname)          \
  X(archive_entry_perm)              \
  X(archive_entry_hardlink)          \
  X(archive_entry_filetype)          \
  X(archive_entry_size)

#define LIBZIP_FUNCTIONS(X)           \
  X(zip_open)                         \
  X(zip_discard)                      \
  X(zip_get_error)                    \
  X(zip_get_num_entries)              \
  X(zip_get_name)                     \
  X(zip_file_get_external_attributes) \
  X(zip_stat_init)                    \
  X(zip_stat_index)                   \
  X(zip_fopen_index)                  \
  X(zip_fread)                        \
  X(zip_fclose)                       \
  X(zip_file_get_error)               \
  X(zip_error_init_with_code)         \
  X(zip_error_fini)                   \
  X(zip_error_strerror)

// Both enums and both tables expand from the same lists; writing either out by hand would let an
// index drift to another function's name.
enum ArchiveIndex { LIBARCHIVE_FUNCTIONS(QUILLMAR_LAZY_INDEX) };
enum ZipIndex { LIBZIP_FUNCTIONS(QUILLMAR_LAZY_INDEX) };
constexpr const char* kArchiveNames[] = {LIBARCHIVE_FUNCTIONS(QUILLMAR_LAZY_NAME)};
constexpr const char* kZipNames[] = {LIBZIP_FUNCTIONS(QUILLMAR_LAZY_NAME)};

// The local static is built on the first call, once even when threads race, so nothing happens at
// program start. The number in the file name is the library's binary interface, which has to match
// the headers included above.
quillmar::core::LazyLibrary& Archive() {
  static quillmar::core::LazyLibrary lib("libarchive.so.13", "libarchive", kArchiveNames);
  return lib;
}

quillmar::core::LazyLibrary& Zip() {
  static quillmar::core::LazyLibrary lib("libzip.so.4", "libzip", kZipNames);
  return lib;
}

}  // namespace

namespace quillmar::agents {

const std::string& LibarchiveError() { return Archive().Error(); }
const std::string& LibzipError() { return Zip().Error(); }

}  // namespace quillmar::agents

using quillmar::core::CallOr;

#define ARCHIVE_FN(name) QUILLMAR_LAZY_FN(Archive(), name)
#define ZIP_FN(name) QUILLMAR_LAZY_FN(Zip(), name)

extern "C" {

// ---- libarchive ----

const char* archive_error_string(struct archive* a) {
  // The fallback text is the load error, so a caller that reports a failed step in the usual way
  // still shows the real reason.
  return CallOr(ARCHIVE_FN(archive_error_string), Archive().Error().c_str(), a);
}
struct archive* archive_read_new() {
  return CallOr(ARCHIVE_FN(archive_read_new), nullptr);
}
int archive_read_free(struct archive* a) { return CallOr(ARCHIVE_FN(archive_read_free), ARCHIVE_FATAL, a); }
int archive_read_append_filter(struct archive* a, int filter) {
  return CallOr(ARCHIVE_FN(archive_read_append_filter), ARCHIVE_FATAL, a, filter);
}
int archive_read_support_format_tar(struct archive* a) {
  return CallOr(ARCHIVE_FN(archive_read_support_format_tar), ARCHIVE_FATAL, a);
}
int archive_read_open_fd(struct archive* a, int fd, size_t blockSize) {
  return CallOr(ARCHIVE_FN(archive_read_open_fd), ARCHIVE_FATAL, a, fd, blockSize);
}
int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  // When the library is missing, entry is not written, so the result has to be checked before the
  // entry is used.
  return CallOr(ARCHIVE_FN(archive_read_next_header), ARCHIVE_FATAL, a, entry);
}
la_ssize_t archive_read_data(struct archive* a, void* buf, size_t size) {
  // ARCHIVE_FATAL is negative, so it cannot be taken for a byte count or for the 0 that marks the
  // end of the data.
  return CallOr(ARCHIVE_FN(archive_read_data), ARCHIVE_FATAL, a, buf, size);
}
const char* archive_entry_pathname(struct archive_entry* e) {
  return CallOr(ARCHIVE_FN(archive_entry_pathname), nullptr, e);
}
// Zero is also a real answer, an entry without permission bits, so this value alone does not
// reveal a missing library; archive_read_new has already given null by then.
__LA_MODE_T archive_entry_perm(struct archive_entry* e) { return CallOr(ARCHIVE_FN(archive_entry_perm), 0, e); }
const char* archive_entry_hardlink(struct archive_entry* e) {
  // Null is also the normal answer for an entry that is not a hard link.
  return CallOr(ARCHIVE_FN(archive_entry_hardlink), nullptr, e);
}
__LA_MODE_T archive_entry_filetype(struct archive_entry* e) { return CallOr(ARCHIVE_FN(archive_entry_filetype), 0, e); }
la_int64_t archive_entry_size(struct archive_entry* e) { return CallOr(ARCHIVE_FN(archive_entry_size), 0, e); }

// ---- libzip ----

zip_t* zip_open(const char* path, int flags, int* errorp) {
  // Written out because the failure must also reach errorp, which callers read after a null result
  // and may pass as null.
  auto f = ZIP_FN(zip_open);
  if (f) return f(path, flags, errorp);
  if (errorp) *errorp = ZIP_ER_INTERNAL;
  return nullptr;
}
void zip_discard(zip_t* za) {
  if (auto f = ZIP_FN(zip_discard)) f(za);
}
// A null from here can go straight to zip_error_strerror, whose fallback does not look at its
// argument.
zip_error_t* zip_get_error(zip_t* za) { return CallOr(ZIP_FN(zip_get_error), nullptr, za); }
zip_int64_t zip_get_num_entries(zip_t* za, zip_flags_t flags) {
  // Check for -1 before converting to the unsigned index type, where it would become the largest
  // 64-bit value and a loop bound would never be reached.
  return CallOr(ZIP_FN(zip_get_num_entries), -1, za, flags);
}
const char* zip_get_name(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  return CallOr(ZIP_FN(zip_get_name), nullptr, za, index, flags);
}
int zip_file_get_external_attributes(zip_t* za, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* opsys,
                                     zip_uint32_t* attrs) {
  return CallOr(ZIP_FN(zip_file_get_external_attributes), -1, za, index, flags, opsys, attrs);
}
void zip_stat_init(zip_stat_t* st) {
  // Without the library st keeps whatever it held; zip_stat_index then returns -1, and the fields
  // must not be read.
  if (auto f = ZIP_FN(zip_stat_init)) f(st);
}
int zip_stat_index(zip_t* za, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
  return CallOr(ZIP_FN(zip_stat_index), -1, za, index, flags, st);
}
zip_file_t* zip_fopen_index(zip_t* za, zip_uint64_t index, zip_flags_t flags) {
  return CallOr(ZIP_FN(zip_fopen_index), nullptr, za, index, flags);
}
zip_int64_t zip_fread(zip_file_t* zf, void* buf, zip_uint64_t n) { return CallOr(ZIP_FN(zip_fread), -1, zf, buf, n); }
// Unlike its neighbours, zip_fclose reports failure as an error code and success as 0, so the
// fallback is a code and not -1.
int zip_fclose(zip_file_t* zf) { return CallOr(ZIP_FN(zip_fclose), ZIP_ER_INTERNAL, zf); }
zip_error_t* zip_file_get_error(zip_file_t* zf) { return CallOr(ZIP_FN(zip_file_get_error), nullptr, zf); }
void zip_error_init_with_code(zip_error_t* err, int code) {
  // The struct is filled by hand so that its fields are defined: the given code, system error 0
  // and no message string.
  if (auto f = ZIP_FN(zip_error_init_with_code)) f(err, code);
  else *err = zip_error_t{code, 0, nullptr};
}
void zip_error_fini(zip_error_t* err) {
  // Skipping this is enough without the library, as the struct filled by hand above owns no
  // string.
  if (auto f = ZIP_FN(zip_error_fini)) f(err);
}
const char* zip_error_strerror(zip_error_t* err) {
  // The fallback ignores the code in err: whichever code was set, the text is why libzip did not
  // load.
  return CallOr(ZIP_FN(zip_error_strerror), Zip().Error().c_str(), err);
}

}  // extern "C"
