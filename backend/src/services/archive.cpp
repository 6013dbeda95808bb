/*
 * Builds zip archives in memory with libzip and reads untrusted ones into name and data pairs.
 * write_zip adds each entry to an archive over a growable buffer source, closes it to produce the
 * bytes, then reads them back from that same source. read_zip and read_zip_file open a buffer or
 * file source and hand it to read_zip_source. That function checks every entry's declared sizes
 * against the limits before inflating any entry, then reads each entry in chunks bounded by its
 * declared size. A failure the system reports becomes std::system_error or std::bad_alloc, and a
 * bad archive becomes fail(400, ...).
 */
#include "archive.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "server.h"

namespace qm {

// The loop runs while start <= size, so the part after a trailing slash is still examined. For
// "a/", the parts are "a" and then an empty part ending at the name's end, which passes, so
// directory names are accepted. For "a//b", the empty part ends before the name's end and is
// refused.
bool is_safe_entry_name(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.front() == '/' || name.find('\\') != std::string::npos || name.find(':') != std::string::npos)
    return false;
  if (name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == ".." || part == ".") return false;
    if (part.empty() && end != name.size()) return false;  // "a//b"
    start = end + 1;
  }
  return true;
}

std::string write_zip(const std::vector<ArchiveEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!src) throw std::runtime_error("cannot create archive buffer");
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  if (!za) {
    zip_source_free(src);
    throw std::runtime_error("cannot create archive");
  }
  // The extra reference keeps src alive after zip_close releases the archive's own reference, so
  // the finished bytes can be read back below.
  zip_source_keep(src);
  for (const auto& e : entries) {
    // With freep 0, libzip neither owns nor frees e.data. Its bytes are only read during
    // zip_close, so `entries` must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    // ZIP_FL_OVERWRITE makes a duplicate name replace the earlier entry instead of failing.
    if (!data || zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      if (data) zip_source_free(data);
      zip_discard(za);
      zip_source_free(src);
      throw std::runtime_error("cannot add " + e.name + " to the archive");
    }
  }
  // On failure the archive stays open, hence zip_discard.
  if (zip_close(za) < 0) {
    zip_discard(za);
    zip_source_free(src);
    throw std::runtime_error("cannot finish the archive");
  }
  std::string out;
  zip_stat_t st;
  if (zip_source_stat(src, &st) == 0 && zip_source_open(src) == 0) {
    out.resize(static_cast<size_t>(st.size));
    zip_int64_t got = zip_source_read(src, out.data(), st.size);
    zip_source_close(src);
    // A short or failed read leaves `out` empty, which the check below turns into an error.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) out.clear();
  }
  zip_source_free(src);
  if (out.empty()) throw std::runtime_error("cannot read the finished archive");
  return out;
}

namespace {

// A read that libzip gave up on. When the system refused it (no descriptor left, an I/O error) the archive may be
// fine: the failure keeps its errno and is answered as the system's (disk_space.h), never as an invalid archive.
[[noreturn]] void unreadable(const zip_error_t* error, const std::string& invalid) {
  if (error && zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
    throw std::system_error(zip_error_code_system(error), std::generic_category(), "cannot read the archive");
  // Running out of memory is reported as the process's state, not as a bad archive.
  if (error && zip_error_code_zip(error) == ZIP_ER_MEMORY) throw std::bad_alloc();
  fail(400, invalid);
}

std::vector<ArchiveEntry> read_zip_source(zip_source_t* src, zip_error_t& error, const ZipLimits& limits) {
  if (!src) unreadable(&error, "Invalid archive");
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!za) {
    // The open failed, so libzip did not take the source, and it is freed here.
    zip_source_free(src);
    unreadable(&error, "Invalid archive: not a zip file");
  }
  // Discards the archive, and the source it holds, on every exit, including the throws from fail
  // and unreadable.
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(za, zip_discard);
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n > 10000) fail(400, "Invalid archive: too many entries");

  auto too_large = [&](const std::string& name) {
    fail(400, "Invalid archive: '" + name + "' unpacks to more than this import accepts");
  };
  // With the defaults, an entry of 2 MiB compressed to 10 KiB exceeds 100 times its compressed
  // size and is refused. A 900 KiB entry is exempt at any ratio. A zero compressed size counts as
  // 1 byte.
  auto ratio_exceeded = [&](zip_uint64_t size, zip_uint64_t comp_size) {
    return size >= limits.ratio_exempt_below &&
           static_cast<double>(size) > limits.max_ratio * static_cast<double>(std::max<zip_uint64_t>(comp_size, 1));
  };

  // Every entry's declared sizes first, so a bomb is refused before a byte is inflated.
  struct Wanted {
    zip_uint64_t index;
    std::string name;
    zip_uint64_t size, comp_size;
  };
  std::vector<Wanted> wanted;
  zip_uint64_t declared_total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) fail(400, "Invalid archive entry");
    std::string name = st.name;
    if (!is_safe_entry_name(name)) fail(400, "Invalid archive: unsafe path '" + name + "'");
    // The name is non-empty here, since is_safe_entry_name refused empty names. Directory entries
    // are left out of the result.
    if (name.back() == '/') continue;  // directory
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) fail(400, "Invalid archive entry");
    if (st.size > limits.max_entry || ratio_exceeded(st.size, st.comp_size)) too_large(name);
    // Each size is already at most max_entry, and the total is checked after every addition, so
    // the sum cannot wrap.
    declared_total += st.size;
    if (declared_total > limits.max_total) fail(400, "Invalid archive: contents too large");
    wanted.push_back({i, name, st.size, st.comp_size});
  }

  // Then the bytes themselves, a chunk at a time: a damaged or forged header cannot make an entry inflate past
  // what it declared.
  std::vector<ArchiveEntry> out;
  std::vector<char> chunk(64 * 1024);
  for (const auto& w : wanted) {
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, w.index, 0), zip_fclose);
    if (!f) unreadable(zip_get_error(za), "Invalid archive: cannot read '" + w.name + "'");
    std::string data;
    for (;;) {
      zip_int64_t got = zip_fread(f.get(), chunk.data(), chunk.size());
      if (got < 0) unreadable(zip_file_get_error(f.get()), "Invalid archive: cannot read '" + w.name + "'");
      if (got == 0) break;
      // The check comes before the append, so an entry never holds more than it declared, even if
      // the stream runs on.
      if (data.size() + static_cast<size_t>(got) > w.size) too_large(w.name);
      data.append(chunk.data(), static_cast<size_t>(got));
    }
    // An entry that ends short of its declared size is refused as well.
    if (data.size() != w.size) fail(400, "Invalid archive: cannot read '" + w.name + "'");
    out.push_back({w.name, std::move(data)});
  }
  return out;
}

}  // namespace

std::vector<ArchiveEntry> read_zip(const std::string& bytes, const ZipLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  std::vector<ArchiveEntry> out =
      read_zip_source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error), error, limits);
  zip_error_fini(&error);
  return out;
}

std::vector<ArchiveEntry> read_zip_file(const std::filesystem::path& file, const ZipLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  std::vector<ArchiveEntry> out = read_zip_source(zip_source_file_create(file.c_str(), 0, -1, &error), error, limits);
  zip_error_fini(&error);
  return out;
}

// Returns the first entry with that name. The pointer stays valid only while `entries` is not
// changed.
const ArchiveEntry* find_entry(const std::vector<ArchiveEntry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace qm
