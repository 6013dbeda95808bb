/*
 * Keeps dictation takes in one preallocated file as a chain of length-prefixed records, so writes
 * land in blocks the disk has already granted. Each TakeReserve method takes the mutex, opens the
 * file afresh and calls scan to walk the records from offset 0. put appends a record in two
 * flushed steps, list reads the held records back, and remove flips a state byte in place.
 * reserve_room registers and preallocates the reserve, and three commands expose put, list and
 * remove to the page.
 */
#include "dictation/kept_takes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <optional>

#include "audio/wav.h"

namespace quillmar::kept_takes {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'K', 'T', '1'};
// Header layout: magic at 0–3, state at 4, three zero bytes, id length at 8 (u32), meta length at
// 12 (u32) and audio length at 16 (u64), all little-endian.
constexpr std::uint64_t kHeaderBytes = 24;
constexpr std::uint64_t kEndBytes = 4;  // the zero word after the last record
constexpr std::uint8_t kBeingWritten = 0;
constexpr std::uint8_t kHeld = 1;
constexpr std::uint8_t kDropped = 2;
constexpr std::uint64_t kStateAt = 4;

std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// pwrite may write less than asked or be interrupted, so the loop resumes at the advanced offset
// until every byte is out.
Result<void> write_all(int fd, const std::uint8_t* data, std::uint64_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{os_error("the kept takes' room cannot be written", errno)};
    data += n;
    at += static_cast<std::uint64_t>(n);
    size -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// A zero return (end of file) counts as failure, so a short file never yields a partly filled
// buffer.
bool read_all(int fd, std::uint8_t* data, std::uint64_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    at += static_cast<std::uint64_t>(n);
    size -= static_cast<std::uint64_t>(n);
  }
  return true;
}

Result<void> flush(int fd) {
  // Makes the record's bytes durable before the state byte that vouches for them is changed.
  if (::fdatasync(fd) != 0) return Error{os_error("the kept takes' room cannot be flushed", errno)};
  return {};
}

std::uint64_t file_size(int fd) {
  struct stat st{};
  // A failed fstat reads as an empty file, which makes scan find no records.
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

struct Record {
  std::uint64_t offset;
  std::uint8_t state;
  std::string id;
  std::uint64_t meta_bytes;
  std::uint64_t audio_bytes;
  std::uint64_t body_at() const { return offset + kHeaderBytes + id.size(); }
};

// The records from the start of the file up to the first word that starts none (the end, or a record cut short).
std::vector<Record> scan(int fd) {
  std::vector<Record> records;
  const std::uint64_t size = file_size(fd);
  std::uint64_t at = 0;
  std::array<std::uint8_t, kHeaderBytes> head{};
  // The walk stops at the first header without the magic. The zero word after each record's audio
  // is such a header, as is never-written space.
  while (at + kHeaderBytes <= size && read_all(fd, head.data(), head.size(), at)) {
    if (!std::equal(kMagic.begin(), kMagic.end(), head.begin())) break;
    Record r{at, head[kStateAt], {}, get_le(&head[12], 4), get_le(&head[16], 8)};
    const std::uint64_t id_bytes = get_le(&head[8], 4);
    // Implausible fields end the walk: a state above dropped, an id over 1024 bytes, or a body
    // length larger than the file. These bounds also keep the sum below from overflowing.
    if (r.state > kDropped || id_bytes > 1024 || r.meta_bytes > size || r.audio_bytes > size) break;
    // Example: at 0 with a 3-byte id, 10 bytes of meta and 100 of audio, the record ends at 137,
    // where the next header or the zero word begins.
    const std::uint64_t end = at + kHeaderBytes + id_bytes + r.meta_bytes + r.audio_bytes;
    if (end > size) break;
    r.id.resize(id_bytes);
    if (!read_all(fd, reinterpret_cast<std::uint8_t*>(r.id.data()), id_bytes, at + kHeaderBytes)) break;
    records.push_back(std::move(r));
    at = end;
  }
  return records;
}

std::uint64_t end_of(const Record& r) { return r.body_at() + r.meta_bytes + r.audio_bytes; }

Result<int> open_reserve(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error{os_error("the kept takes' room cannot be opened", errno)};
  return fd;
}

// Allocates the file's blocks up to `size`; they are the disk's no more.
Result<void> allocate(int fd, std::uint64_t size) {
  // Allocation only grows the file, so a reserve already larger is never shrunk. posix_fallocate
  // returns its error number instead of setting errno.
  if (file_size(fd) >= size) return {};
  int err = 0;
  do err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  while (err == EINTR);
  if (err != 0) return Error{os_error("no room can be reserved for kept takes", err)};
  return {};
}

}  // namespace

Result<void> TakeReserve::prepare() {
  std::lock_guard lock(mutex_);
  auto fd = open_reserve(file_);
  if (!fd) return fd.error();
  Fd owned(*fd);
  return allocate(owned.get(), size_);
}

Result<void> TakeReserve::put(const std::string& id, const std::string& meta, std::span<const std::uint8_t> audio) {
  std::lock_guard lock(mutex_);
  auto fd = open_reserve(file_);
  if (!fd) return fd.error();
  Fd owned(*fd);
  const auto records = scan(owned.get());
  std::uint64_t at = 0;
  bool any_held = false;
  for (const auto& r : records) {
    // An id already held is a successful no-op, so a resent take is not stored twice.
    if (r.state == kHeld && r.id == id) return {};
    if (r.state == kHeld) any_held = true;
  }
  // Behind the last record while takes are held; from the start once every one was dropped.
  if (any_held) at = end_of(records.back());

  // The 4 extra bytes are the zero word. In the example above total is 141 and the next put starts
  // at 137, overwriting that word.
  const std::uint64_t total = kHeaderBytes + id.size() + meta.size() + audio.size() + kEndBytes;
  const std::uint64_t size = file_size(owned.get());
  // The disk is asked for more only when the record passes the file's end. The message gives the
  // bytes left, 0 when at already lies beyond the file.
  if (at + total > size) {
    // Past the reserve: the disk may have room for more now; if not, the take does not fit.
    if (auto grown = allocate(owned.get(), at + total); !grown)
      return Error{"the take (" + std::to_string(audio.size()) + " bytes) does not fit in the room reserved for kept takes (" +
                   std::to_string(size > at ? size - at : 0) + " bytes left), and " + grown.message()};
  }
  std::vector<std::uint8_t> record(total, 0);
  std::copy(kMagic.begin(), kMagic.end(), record.begin());
  // Until the state byte is rewritten below, scans see this record as not held, so list and remove
  // skip it after a crash.
  record[kStateAt] = kBeingWritten;
  put_u32(&record[8], static_cast<std::uint32_t>(id.size()));
  put_u32(&record[12], static_cast<std::uint32_t>(meta.size()));
  put_u64(&record[16], audio.size());
  auto out = record.begin() + kHeaderBytes;
  out = std::copy(id.begin(), id.end(), out);
  out = std::copy(meta.begin(), meta.end(), out);
  std::copy(audio.begin(), audio.end(), out);  // the zero word that ends the records follows
  if (auto w = write_all(owned.get(), record.data(), record.size(), at); !w) return w;
  if (auto f = flush(owned.get()); !f) return f;
  const std::uint8_t held = kHeld;
  // Only the single state byte is rewritten and flushed, turning the complete record into a held
  // take.
  if (auto w = write_all(owned.get(), &held, 1, at + kStateAt); !w) return w;
  return flush(owned.get());
}

Result<std::vector<KeptTake>> TakeReserve::list() {
  std::lock_guard lock(mutex_);
  auto fd = open_reserve(file_);
  if (!fd) return fd.error();
  Fd owned(*fd);
  std::vector<KeptTake> takes;
  for (const auto& r : scan(owned.get())) {
    if (r.state != kHeld) continue;
    // Buffers are sized from the header, and one failed read aborts the whole listing. errno may
    // be 0 after a short read, so EIO is reported then.
    KeptTake take{r.id, std::string(r.meta_bytes, '\0'), std::vector<std::uint8_t>(r.audio_bytes)};
    if (!read_all(owned.get(), reinterpret_cast<std::uint8_t*>(take.meta.data()), r.meta_bytes, r.body_at()) ||
        !read_all(owned.get(), take.audio.data(), r.audio_bytes, r.body_at() + r.meta_bytes))
      return Error{os_error("the kept takes' room cannot be read", errno ? errno : EIO)};
    takes.push_back(std::move(take));
  }
  return takes;
}

Result<void> TakeReserve::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto fd = open_reserve(file_);
  if (!fd) return fd.error();
  Fd owned(*fd);
  bool dropped = false;
  for (const auto& r : scan(owned.get())) {
    // Every held record under the id is marked dropped, and the flush runs only when one was.
    if (r.state != kHeld || r.id != id) continue;
    const std::uint8_t state = kDropped;
    if (auto w = write_all(owned.get(), &state, 1, r.offset + kStateAt); !w) return w;
    dropped = true;
  }
  return dropped ? flush(owned.get()) : Result<void>{};
}

}  // namespace quillmar::kept_takes

namespace quillmar::kept_takes {

void reserve_room(const app::AppHandle& app) {
  auto data = app->app_data_dir();
  // Without a data folder no reserve is registered, and the three commands then fail their state
  // lookup.
  if (!data) return;
  auto reserve = std::make_shared<TakeReserve>(*data / kReserveFileName);
  if (!app->states().manage(reserve)) return;
  app->spawn_blocking([reserve, data = *data] {
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    // A failed preparation is only printed. The reserve stays registered, and put can still try to
    // grow the file.
    if (auto made = reserve->prepare(); !made) std::fprintf(stderr, "[kept-takes] %s\n", made.message().c_str());
  });
}

void register_kept_take_commands(app::CommandTable& table) {
  using app::CommandContext;
  using app::CommandKind;
  using app::Json;
  table.add({"hold_kept_take", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
               auto reserve = c.state<TakeReserve>();
               if (!reserve) return reserve.error();
               auto id = c.arg<std::string>("id");
               if (!id) return id.error();
               auto meta = c.arg<Json>("meta");
               if (!meta) return meta.error();
               auto audio = c.arg<std::vector<std::uint8_t>>("audio");
               if (!audio) return audio.error();
               // The id must be 1 to 128 bytes, and the meta is stored as its compact JSON text.
               if (id->empty() || id->size() > 128) return Error{"invalid args `id` for command `hold_kept_take`: not a take's id"};
               if (auto put = (*reserve)->put(*id, meta->dump(), *audio); !put) return put.error();
               return Json(nullptr);
             }});
  table.add({"list_kept_takes", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
               auto reserve = c.state<TakeReserve>();
               if (!reserve) return reserve.error();
               auto takes = (*reserve)->list();
               if (!takes) return takes.error();
               Json out = Json::array();
               for (auto& take : *takes) {
                 // Meta that does not parse back is listed as null instead of failing the listing,
                 // and the audio goes out as base64 text.
                 Json meta = Json::parse(take.meta, nullptr, false);
                 out.push_back({{"id", take.id},
                                {"meta", meta.is_discarded() ? Json(nullptr) : meta},
                                {"audio", audio_capture::base64_encode(take.audio)}});
               }
               return out;
             }});
  table.add({"drop_kept_take", CommandKind::Async, [](CommandContext& c) -> Result<Json> {
               auto reserve = c.state<TakeReserve>();
               if (!reserve) return reserve.error();
               auto id = c.arg<std::string>("id");
               if (!id) return id.error();
               if (auto removed = (*reserve)->remove(*id); !removed) return removed.error();
               return Json(nullptr);
             }});
}

}  // namespace quillmar::kept_takes
