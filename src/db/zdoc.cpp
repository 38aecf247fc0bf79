/*
 * Compresses bytes into documents and back, in C++ and as SQL functions. A document is one form
 * byte followed by a deflate stream; the byte tells unz which dictionary and which pool of
 * decompressors to use. zip and unz borrow a zlib stream from the form's pool, reset it, set the
 * dictionary and loop over a fixed output buffer. registerDocFunctions has to run on a connection
 * before its SQL can call these functions.
 */
#include "db/zdoc.h"

#include "base/deflate.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include <sqlite3.h>
#include <zlib.h>

#include "base/embed.h"
#include "loud/loud.h"

namespace brindel::embedded {
const base::EmbeddedFS& zdocdict();
}

namespace brindel::db {

namespace zdoc {

constexpr size_t kFeed = size_t(1) << 30;  // input handed to zlib per call (its counts are 32-bit)

// An empty view means that the form has no dictionary, and zip and unz then skip setting one.
std::string_view dictionaryOf(uint8_t form) {
  if (form == 2) return probeDictionary();
  return {};
}

using Deflater = base::RawDeflater;
using Inflater = base::RawInflater;
template <class S>
using StreamPool = base::ObjectPool<S>;

// One form: its dictionary and its pools of compressors and decompressors.
struct Form {
  uint8_t id;
  StreamPool<Deflater> deflaters;
  StreamPool<Inflater> inflaters;
};

// The forms live as long as the process, so the pointer stays valid. The array is indexed by id -
// 1 and must stay in the order of the ids; any other id gives null.
Form* formOf(uint8_t id) {
  static Form forms[2] = {{1, {}, {}}, {2, {}, {}}};
  if (id == 1 || id == 2) return &forms[id - 1];
  return nullptr;
}

// Hands zlib the next piece and moves pos past it, so pos counts bytes handed over, not bytes
// consumed. It overwrites next_in: call it only at the start or once avail_in is 0, with pos at
// most in.size(), or the subtraction wraps. An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB.
void setInput(z_stream& z, std::string_view in, size_t& pos) {
  size_t n = std::min(in.size() - pos, kFeed);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
  z.avail_in = static_cast<uInt>(n);
  pos += n;
}

}  // namespace zdoc

// Looked up once, on first use. Documents of form 2 can be read only with the dictionary that
// compressed them, so changing its bytes makes the stored ones unreadable.
std::string_view probeDictionary() {
  static const std::string_view dict = [] {
    auto d = embedded::zdocdict().find("zdoc-probe.dict");
    return d ? *d : std::string_view{};
  }();
  return dict;
}

base::Result<std::string> zip(uint8_t form, std::string_view bytes) {
  zdoc::Form* f = zdoc::formOf(form);
  if (!f) return base::failf(base::ErrorKind::Invalid, "no document form {}", form);
  auto s = f->deflaters.take();
  if (!s->ok) return base::fail("cannot start a compressor");
  // A reused compressor forgets its dictionary on reset; give it again.
  deflateReset(&s->z);
  std::string_view dict = zdoc::dictionaryOf(form);
  if (!dict.empty())
    deflateSetDictionary(&s->z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));

  std::string doc;
  doc.reserve(bytes.size() / 4 + 64);
  // The form byte stays outside the compressed stream, because unz needs it before it can choose a
  // decompressor.
  doc.push_back(static_cast<char>(form));
  size_t pos = 0;
  zdoc::setInput(s->z, bytes, pos);
  std::array<Bytef, 32768> buf;
  for (;;) {
    s->z.next_out = buf.data();
    s->z.avail_out = buf.size();
    // Z_FINISH may be given only once the last piece has been handed over, and then on each call
    // until the stream ends. Empty input starts with it at once and still yields a complete
    // stream.
    int flush = pos < bytes.size() ? Z_NO_FLUSH : Z_FINISH;
    int rc = deflate(&s->z, flush);
    doc.append(reinterpret_cast<const char*>(buf.data()), buf.size() - s->z.avail_out);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only says that this call could make no progress; the next round brings a fresh
    // buffer and perhaps more input. On other errors the compressor is not returned to the pool.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return base::failf("compress: zlib error {}", rc);
    if (s->z.avail_in == 0 && pos < bytes.size()) zdoc::setInput(s->z, bytes, pos);
  }
  f->deflaters.put(std::move(s));
  return doc;
}

// Failure gives an empty string, which cannot be mistaken for a document: even empty input yields
// at least the form byte.
std::string Z(std::string_view bytes) { return zip(1, bytes).value_or(std::string{}); }
std::string zProbe(std::string_view bytes) { return zip(2, bytes).value_or(std::string{}); }

base::Result<std::string> unz(std::string_view doc) {
  zdoc::Form* f = doc.empty() ? nullptr : zdoc::formOf(static_cast<uint8_t>(doc[0]));
  if (!f) return base::failf(base::ErrorKind::Invalid, "not a document kept ({} bytes)", doc.size());
  auto s = f->inflaters.take();
  if (!s->ok) return base::fail("cannot start a decompressor");
  // The reset clears what the previous document left behind, its dictionary included, so it must
  // come before the dictionary is set.
  inflateReset(&s->z);
  std::string_view dict = zdoc::dictionaryOf(f->id);
  if (!dict.empty())
    inflateSetDictionary(&s->z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));

  std::string_view in = doc.substr(1);
  std::string out;
  // A first guess of four times the input, capped at 64 MiB so that a large document does not
  // claim far more up front: 20 MiB reserves 64, not 80. Longer output still grows the string.
  out.reserve(std::min<size_t>(in.size() * 4, size_t(64) << 20));
  size_t pos = 0;
  zdoc::setInput(s->z, in, pos);
  std::array<Bytef, 32768> buf;
  base::Result<std::string> result;
  for (;;) {
    s->z.next_out = buf.data();
    s->z.avail_out = buf.size();
    int rc = inflate(&s->z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - s->z.avail_out);
    if (rc == Z_STREAM_END) {
      result = std::move(out);
      break;
    }
    if (rc == Z_OK || (rc == Z_BUF_ERROR && s->z.avail_in == 0 && pos < in.size())) {
      if (s->z.avail_in == 0 && pos < in.size()) zdoc::setInput(s->z, in, pos);
      continue;
    }
    // All input has been handed over and used, yet the stream has not ended: the document was cut
    // short.
    if (rc == Z_BUF_ERROR && s->z.avail_in == 0) {
      result = base::fail(base::ErrorKind::Invalid, "unexpected EOF");
    } else if (rc == Z_MEM_ERROR) {
      result = base::fail("decompress: out of memory");
    } else {
      // Data errors, and a dictionary the stream did not expect.
      result = base::failf(base::ErrorKind::Invalid, "flate: corrupt input before offset {}{}{}",
                           s->z.total_in + 1, s->z.msg ? ": " : "", s->z.msg ? s->z.msg : "");
    }
    break;
  }
  // Returned after a failed document too, since the reset at the next use clears the error state.
  f->inflaters.put(std::move(s));
  return result;
}

// ---- SQL functions ----------------------------------------------------------------------

namespace zdoc {

// The pointer is fetched before the length because reading a value as text may convert it and
// change its byte count. The view belongs to SQLite and holds only during the function call.
std::string_view argBytes(sqlite3_value* v) {
  const void* p = sqlite3_value_type(v) == SQLITE_BLOB ? sqlite3_value_blob(v) : sqlite3_value_text(v);
  int n = sqlite3_value_bytes(v);
  if (!p || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

void resultBlob(sqlite3_context* ctx, const std::string& b) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, as the caller's string is gone when the function
  // returns.
  sqlite3_result_blob64(ctx, b.data(), b.size(), SQLITE_TRANSIENT);
}

template <uint8_t form>
void sqlZip(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // NULL and numbers pass through unchanged, so z(NULL) is NULL and z(5) is 5.
  int t = sqlite3_value_type(argv[0]);
  if (t != SQLITE_BLOB && t != SQLITE_TEXT) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  auto doc = zip(form, argBytes(argv[0]));
  if (!doc) {
    sqlite3_result_error(ctx, doc.error().message().c_str(), -1);
    return;
  }
  resultBlob(ctx, *doc);
}

// Values other than blobs come back as they are, so a column may mix plain text and documents. A
// blob that is no document fails the statement, and the unpacked result is text even if a blob
// went in.
void sqlUnz(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_BLOB) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  auto bytes = unz(argBytes(argv[0]));
  if (!bytes) {
    sqlite3_result_error(ctx, bytes.error().message().c_str(), -1);
    return;
  }
  sqlite3_result_text64(ctx, bytes->data(), bytes->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Unlike the functions above, this one passes nothing through: NULL, text and numbers are packed
// as an empty curve.
void sqlLevelsPack(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string_view curve;
  if (sqlite3_value_type(argv[0]) == SQLITE_BLOB) curve = argBytes(argv[0]);
  resultBlob(ctx, loud::pack(curve));
}

}  // namespace zdoc

base::Result<void> registerDocFunctions(sqlite3* conn) {
  struct Fn {
    const char* name;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  static constexpr Fn fns[] = {
      {"z", zdoc::sqlZip<1>},
      {"zprobe", zdoc::sqlZip<2>},
      {"unz", zdoc::sqlUnz},
      {"levels_pack", zdoc::sqlLevelsPack},
  };
  // Deterministic so that generated columns and indexes may use them; innocuous (no side
  // effects) so that they also work in schemas while trusted_schema is off.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (const auto& f : fns) {
    // Each function takes exactly one argument. The first refusal ends the loop, leaving the
    // functions before it registered.
    int rc = sqlite3_create_function_v2(conn, f.name, 1, flags, nullptr, f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
      return base::failf("register the SQL function {}: {}", f.name, sqlite3_errstr(rc));
  }
  return {};
}

}  // namespace brindel::db
