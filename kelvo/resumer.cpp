/*
 * Keeps one resume record per torrent in a key-value store and converts the same record to and
 * from JSON text. A record is a sub-bucket, named by the torrent's id, inside the bucket that
 * makeNew creates before any other call. A full write stores the record in one transaction; the
 * smaller writers change a few keys of a record that must already exist, mostly through
 * updateExisting. Reads share readIn, which fails the record at the first value it cannot parse,
 * and tracker lists in the older flat form are rewritten as tiers once the read transaction has
 * ended.
 */
#include "kelvo/resumer.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "base/base64.h"
#include "base/jsonvalue.h"
#include "base/text.h"

namespace kelvo::detail {

namespace base = brindel::base;

namespace {

// The keys of a torrent's bucket.
constexpr std::string_view kInfoHash = "info_hash";
constexpr std::string_view kPort = "port";
constexpr std::string_view kName = "name";
constexpr std::string_view kTrackers = "trackers";
constexpr std::string_view kURLList = "url_list";
constexpr std::string_view kFixedPeers = "fixed_peers";
constexpr std::string_view kInfo = "info";
constexpr std::string_view kBitfield = "bitfield";
constexpr std::string_view kAddedAt = "added_at";
constexpr std::string_view kBytesDownloaded = "bytes_downloaded";
constexpr std::string_view kBytesUploaded = "bytes_uploaded";
constexpr std::string_view kBytesWasted = "bytes_wasted";
constexpr std::string_view kSeededFor = "seeded_for";
constexpr std::string_view kStarted = "started";
constexpr std::string_view kStopAfterDownload = "stop_after_download";
constexpr std::string_view kStopAfterMetadata = "stop_after_metadata";
constexpr std::string_view kCompleteCmdRun = "complete_cmd_run";
// A record without this key is read as version 1.
constexpr std::string_view kVersion = "version";
// Stored only when there is a selection; a missing key reads back as an unset optional.
constexpr std::string_view kWanted = "wanted";

// Lists as JSON: an empty list is written as null, as a record without one always was.
template <class T>
std::string listJSON(const std::vector<T>& v) {
  if (v.empty()) return "null";
  return base::dumpJSON(base::Json(v));
}

template <class T>
Result<T> fromJSON(std::string_view text) {
  // A JSON null gives a default T, so the null that listJSON writes for an empty list reads back
  // as an empty list, and an optional T reads back unset.
  auto j = base::parseJSON(text);
  if (!j) return fail(Error(j.error().message()));
  T out{};
  if (j->is_null()) return out;
  if (!base::readValue(*j, out)) return fail(errorf("json: cannot read {} as the expected list", base::quote(text)));
  return out;
}

// The store keeps whole seconds: a time of 12:00:05.9 is written as 12:00:05. marshalJSON formats
// its time without this rounding.
std::string formatTime(SysTime t) {
  return base::formatRFC3339(base::localTime(std::chrono::floor<std::chrono::seconds>(t)));
}

Result<SysTime> parseTime(std::string_view s) {
  auto t = base::parseRFC3339(s);
  if (!t) return fail(Error(t.error().message()));
  return t->at;
}

Result<Duration> parseDuration(std::string_view s) {
  auto d = base::parseGoDuration(s);
  if (!d) return fail(Error(d.error().message()));
  return *d;
}

// The store's own failure while a record is read: a damaged file, an I/O error.
Error guarded(const std::string& id, const Error& cause) {
  return errorf("cannot read torrent {} from db: {}", base::quote(id), cause.message());
}

}  // namespace

// The views point at string literals, so they stay valid in the tables of puts that hold them.
std::string_view formatBool(bool b) { return b ? "true" : "false"; }

// Accepts more spellings than formatBool writes, but only these exact ones: "tRue" or a value with
// a space around it is an error, not false.
Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(errorf("parsing {}: invalid boolean", base::quote(s)));
}

Result<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars accepts a leading minus but no plus, so the plus is taken off first and "+5" gives
  // 5.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Without this check "+-5" would lose its plus and be read as -5.
  if (digits.starts_with('-') && s.starts_with('+')) return fail(errorf("parsing {}: invalid syntax", base::quote(s)));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return fail(errorf("parsing {}: value out of range", base::quote(s)));
  // The whole text must be used up: "12x" yields 12 but stops before the x, so it is refused, as
  // is an empty text or a lone sign.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) {
    return fail(errorf("parsing {}: invalid syntax", base::quote(s)));
  }
  return v;
}

// ---- JSON form ----

std::string marshalJSON(const ResumeSpec& s) {
  base::Json j = base::Json::object();
  // Gives an empty list the same null that listJSON stores in the bucket.
  auto list = [](const auto& v) { return v.empty() ? base::Json(nullptr) : base::Json(v); };
  j["Port"] = s.port;
  j["Name"] = s.name;
  j["Trackers"] = list(s.trackers);
  j["URLList"] = list(s.urlList);
  j["FixedPeers"] = list(s.fixedPeers);
  j["AddedAt"] = base::formatRFC3339(base::localTime(s.addedAt));
  j["BytesDownloaded"] = s.bytesDownloaded;
  j["BytesUploaded"] = s.bytesUploaded;
  j["BytesWasted"] = s.bytesWasted;
  j["Started"] = s.started;
  j["StopAfterDownload"] = s.stopAfterDownload;
  j["StopAfterMetadata"] = s.stopAfterMetadata;
  j["CompleteCmdRun"] = s.completeCmdRun;
  j["Version"] = s.version;
  j["Wanted"] = s.wanted ? base::Json(*s.wanted) : base::Json(nullptr);
  // These fields are byte strings that need not be valid text, so they travel as Base64; the
  // bucket stores them raw.
  j["InfoHash"] = base::base64Padded(s.infoHash);
  j["Info"] = base::base64Padded(s.info);
  j["Bitfield"] = base::base64Padded(s.bitfield);
  // A bare tick count, which unmarshalJSON hands back to the same Duration type, so no unit is
  // converted. The bucket holds duration text instead.
  j["SeededFor"] = s.seededFor.count();
  return base::dumpJSON(j);
}

Result<ResumeSpec> unmarshalJSON(std::string_view text) {
  auto parsed = base::parseJSON(text);
  if (!parsed) return fail(Error(parsed.error().message()));
  const base::Json& j = *parsed;
  // The failures are text that does not parse, a record that is not an object, a bad AddedAt and
  // bad Base64. For the other members the result of readMember is not looked at.
  if (!j.is_object()) return fail(Error("json: the record is not an object"));
  ResumeSpec s;
  base::readMember(j, "Port", s.port);
  base::readMember(j, "Name", s.name);
  base::readMember(j, "Trackers", s.trackers);
  base::readMember(j, "URLList", s.urlList);
  base::readMember(j, "FixedPeers", s.fixedPeers);
  if (std::string at; base::readMember(j, "AddedAt", at)) {
    auto t = parseTime(at);
    if (!t) return fail(t.error());
    s.addedAt = *t;
  }
  base::readMember(j, "BytesDownloaded", s.bytesDownloaded);
  base::readMember(j, "BytesUploaded", s.bytesUploaded);
  base::readMember(j, "BytesWasted", s.bytesWasted);
  base::readMember(j, "Started", s.started);
  base::readMember(j, "StopAfterDownload", s.stopAfterDownload);
  base::readMember(j, "StopAfterMetadata", s.stopAfterMetadata);
  base::readMember(j, "CompleteCmdRun", s.completeCmdRun);
  base::readMember(j, "Version", s.version);
  // Assigned only when a list was read, so that an absent selection is not turned into an empty
  // one.
  if (std::vector<std::string> w; base::readMember(j, "Wanted", w)) s.wanted = std::move(w);
  for (auto [key, field] : {std::pair{"InfoHash", &s.infoHash}, {"Info", &s.info}, {"Bitfield", &s.bitfield}}) {
    std::string b64;
    base::readMember(j, key, b64);
    // Padded standard Base64: the padding is taken off and the rest read strictly.
    std::string_view body = b64;
    // Two is the most padding Base64 can carry; a third '=' stays in the body and is left to the
    // decoder.
    size_t pad = 0;
    while (!body.empty() && body.back() == '=' && pad < 2) body.remove_suffix(1), ++pad;
    // Text and padding together must fill groups of four: "QUI=" counts 3 + 1 and passes, while
    // the unpadded "QUI" counts 3 and is refused.
    if ((body.size() + pad) % 4 != 0 || !base::unbase64Raw(body, false, *field)) {
      return fail(errorf("illegal base64 data in {}", key));
    }
  }
  int64_t ns = 0;
  base::readMember(j, "SeededFor", ns);
  s.seededFor = Duration(ns);
  return s;
}

// ---- Resumer ----

Result<Resumer> Resumer::makeNew(KvDBPtr db, std::string bucket) {
  // The later calls look this bucket up without creating it, so it has to exist before a Resumer
  // is handed out.
  auto r = db->update([&](KvTx& tx) -> Result<void> {
    auto b = tx.createBucketIfNotExists(bucket);
    if (!b) return fail(b.error());
    return {};
  });
  if (!r) return fail(r.error());
  return Resumer(std::move(db), std::move(bucket));
}

// All formatting happens before the transaction opens, which keeps the transaction down to the
// puts. The strings are named locals because the table of puts holds only views into them and into
// spec.
Result<void> Resumer::write(const std::string& id, const ResumeSpec& spec) {
  std::string trackers = listJSON(spec.trackers);
  std::string urlList = listJSON(spec.urlList);
  std::string fixedPeers = listJSON(spec.fixedPeers);
  std::string port = std::to_string(spec.port);
  std::string addedAt = formatTime(spec.addedAt);
  std::string downloaded = std::to_string(spec.bytesDownloaded);
  std::string uploaded = std::to_string(spec.bytesUploaded);
  std::string wasted = std::to_string(spec.bytesWasted);
  std::string seededFor = base::goDuration(spec.seededFor);
  std::string wanted = spec.wanted ? base::dumpJSON(base::Json(*spec.wanted)) : std::string();
  // A version of 0 is stored as 3; other values are stored as given.
  std::string version = std::to_string(spec.version == 0 ? 3 : spec.version);
  return db_->update([&](KvTx& tx) -> Result<void> {
    auto top = tx.bucket(bucket_);
    if (!top) return fail(top.error());
    if (!*top) return fail(errorf("bucket not found: {}", base::quote(bucket_)));
    // An existing record is written over in place, key by key, rather than emptied first.
    auto b = (*top)->createBucketIfNotExists(id);
    if (!b) return fail(b.error());
    const std::pair<std::string_view, std::string_view> puts[] = {
        {kInfoHash, spec.infoHash},
        {kPort, port},
        {kName, spec.name},
        {kTrackers, trackers},
        {kURLList, urlList},
        {kFixedPeers, fixedPeers},
        {kInfo, spec.info},
        {kBitfield, spec.bitfield},
        {kAddedAt, addedAt},
        {kBytesDownloaded, downloaded},
        {kBytesUploaded, uploaded},
        {kBytesWasted, wasted},
        {kSeededFor, seededFor},
        {kStarted, formatBool(spec.started)},
        {kStopAfterDownload, formatBool(spec.stopAfterDownload)},
        {kStopAfterMetadata, formatBool(spec.stopAfterMetadata)},
        {kCompleteCmdRun, formatBool(spec.completeCmdRun)},
    };
    // A failed put rolls the whole record back rather than commit a part of it.
    for (const auto& [k, v] : puts) {
      if (auto r = b->put(k, v); !r) return r;
    }
    if (spec.wanted) {
      if (auto r = b->put(kWanted, wanted); !r) return r;
    }
    return b->put(kVersion, version);
  });
}

// The shared path of the single-record writers: it finds the record and runs fn on it inside one
// transaction, whose result is fn's own. It never creates a record. With required false a missing
// one counts as success, so a late write for a removed torrent neither fails nor brings back a
// partial record; with required true it is an error.
Result<void> Resumer::updateExisting(const std::string& id, const std::function<Result<void>(KvBucket&)>& fn,
                                     bool required) {
  return db_->update([&](KvTx& tx) -> Result<void> {
    auto top = tx.bucket(bucket_);
    if (!top) return fail(top.error());
    std::optional<KvBucket> b;
    // A missing outer bucket leaves b unset and is thus treated like a missing record, while a
    // failed lookup is returned as an error whatever required says.
    if (*top) {
      auto got = (*top)->bucket(id);
      if (!got) return fail(got.error());
      b = std::move(*got);
    }
    if (!b) return required ? fail(errorf("bucket not found: {}", base::quote(id))) : Result<void>{};
    return fn(*b);
  });
}

Result<void> Resumer::writeInfo(const std::string& id, std::string_view info) {
  return updateExisting(id, [&](KvBucket& b) { return b.put(kInfo, info); });
}

Result<void> Resumer::writeBitfield(const std::string& id, std::string_view bitfield) {
  return updateExisting(id, [&](KvBucket& b) { return b.put(kBitfield, bitfield); });
}

Result<void> Resumer::writeWanted(const std::string& id, const std::optional<std::vector<std::string>>& wanted) {
  // No selection is expressed by the absence of the key, so it is removed rather than set to an
  // empty value.
  if (!wanted) return updateExisting(id, [&](KvBucket& b) { return b.remove(kWanted); });
  std::string text = base::dumpJSON(base::Json(*wanted));
  return updateExisting(id, [&](KvBucket& b) { return b.put(kWanted, text); });
}

Result<void> Resumer::writeStarted(const std::string& id, bool started) {
  // Passes required, so starting or stopping an unknown torrent is reported to the caller.
  return updateExisting(id, [&](KvBucket& b) { return b.put(kStarted, formatBool(started)); }, true);
}

// Both flags change in one transaction, so a reader never finds the torrent stopped with the
// request to stop after the download still set, or the reverse.
Result<void> Resumer::handleStopAfterDownload(const std::string& id) {
  return updateExisting(id, [&](KvBucket& b) -> Result<void> {
    if (auto r = b.put(kStarted, "false"); !r) return r;
    return b.put(kStopAfterDownload, "false");
  });
}

// The same paired change as handleStopAfterDownload, for the metadata flag.
Result<void> Resumer::handleStopAfterMetadata(const std::string& id) {
  return updateExisting(id, [&](KvBucket& b) -> Result<void> {
    if (auto r = b.put(kStarted, "false"); !r) return r;
    return b.put(kStopAfterMetadata, "false");
  });
}

Result<void> Resumer::writeCompleteCmdRun(const std::string& id) {
  // Nothing but a full write sets this flag back to false.
  return updateExisting(id, [&](KvBucket& b) { return b.put(kCompleteCmdRun, "true"); });
}

// Saves the counters of many torrents in one transaction instead of one for each. A store error on
// one row fails the call, and with it the rows before it.
Result<void> Resumer::writeStats(std::span<const StatsRow> rows) {
  return db_->update([&](KvTx& tx) -> Result<void> {
    auto top = tx.bucket(bucket_);
    if (!top) return fail(top.error());
    if (!*top) return {};
    for (const auto& row : rows) {
      auto b = (*top)->bucket(row.id);
      if (!b) return fail(b.error());
      // The torrent's record is gone; the remaining rows are still written.
      if (!*b) continue;
      // The values here are owned strings, not views as in write, because they are temporaries
      // made in the table itself.
      const std::pair<std::string_view, std::string> puts[] = {
          {kBytesDownloaded, std::to_string(row.bytesDownloaded)},
          {kBytesUploaded, std::to_string(row.bytesUploaded)},
          {kBytesWasted, std::to_string(row.bytesWasted)},
          {kSeededFor, base::goDuration(row.seededFor)},
      };
      for (const auto& [k, v] : puts) {
        if (auto r = (*b)->put(k, v); !r) return r;
      }
      // A row without a bitfield leaves the stored one as it is.
      if (row.bitfield) {
        if (auto r = (*b)->put(kBitfield, *row.bitfield); !r) return r;
      }
    }
    return {};
  });
}

namespace {

// One record's values, read in one pass: a store failure is kept apart from a bad value,
// because only the first is the guarded error.
struct RecordReader {
  explicit RecordReader(const KvBucket& bucket) {
    auto all = bucket.items();
    if (all) items = std::move(*all);
    else storeError = all.error();
  }
  // Moves the value out of items, so ask for a key only once: a second call would still find the
  // key but return a moved-from string.
  std::optional<std::string> get(std::string_view key) {
    // The binary search relies on items being in byte order, which is also how string_view
    // compares.
    auto it = std::lower_bound(items.begin(), items.end(), key,
                               [](const auto& item, std::string_view k) { return item.first < k; });
    if (it == items.end() || it->first != key) return std::nullopt;
    return std::move(it->second);
  }
  std::vector<std::pair<std::string, std::string>> items;  // in byte order of the keys
  std::optional<Error> storeError;
};

// The trackers: tiers, or the older flat list of URLs (flat is then set).
Result<std::vector<std::vector<std::string>>> readTrackers(std::string_view text, bool& flat) {
  // The tier form is tried first. A flat ["a","b"] fails there, parses as a plain list and becomes
  // [["a"],["b"]], one tier for each URL. A null already passes as an empty list of tiers and
  // leaves flat alone. When neither form fits, the error is that of the flat attempt.
  auto tiers = fromJSON<std::vector<std::vector<std::string>>>(text);
  if (tiers) return tiers;
  auto urls = fromJSON<std::vector<std::string>>(text);
  if (!urls) return fail(urls.error());
  flat = true;
  std::vector<std::vector<std::string>> out;
  for (auto& u : *urls) out.push_back({std::move(u)});
  return out;
}

}  // namespace

Result<ResumeSpec> Resumer::readTx(KvTx& tx, const std::string& id, bool& flatTrackers) {
  return readIn(tx.bucket(bucket_), id, flatTrackers);
}

// Takes the outer bucket as an already looked-up result, so that readEach can look it up once and
// share it among its records. Failures of the store are wrapped by guarded, while missing keys and
// bad values keep their own messages.
Result<ResumeSpec> Resumer::readIn(const Result<std::optional<KvBucket>>& top, const std::string& id,
                                   bool& flatTrackers) {
  if (!top) return fail(guarded(id, top.error()));
  std::optional<KvBucket> b;
  if (*top) {
    auto sub = (*top)->bucket(id);
    if (!sub) return fail(guarded(id, sub.error()));
    b = *sub;
  }
  if (!b) return fail(errorf("bucket not found: {}", base::quote(id)));
  RecordReader rd(*b);
  if (rd.storeError) return fail(guarded(id, *rd.storeError));

  auto infoHash = rd.get(kInfoHash);
  if (!infoHash) return fail(errorf("key not found: {}", base::quote(kInfoHash)));
  ResumeSpec s;
  s.infoHash = *infoHash;

  auto port = rd.get(kPort);
  // A missing port becomes an empty text, which parseInt refuses, so the port is as mandatory as
  // the info hash. The keys that follow may be absent and then leave the field at its initial
  // value.
  auto portNumber = parseInt(port.value_or(""));
  if (!portNumber) return fail(portNumber.error());
  s.port = static_cast<int>(*portNumber);

  auto name = rd.get(kName);
  if (name) s.name = *name;
  auto trackers = rd.get(kTrackers);
  if (trackers) {
    auto t = readTrackers(*trackers, flatTrackers);
    if (!t) return fail(t.error());
    s.trackers = std::move(*t);
  }
  auto urlList = rd.get(kURLList);
  if (urlList) {
    auto v = fromJSON<std::vector<std::string>>(*urlList);
    if (!v) return fail(v.error());
    s.urlList = std::move(*v);
  }
  auto fixedPeers = rd.get(kFixedPeers);
  if (fixedPeers) {
    auto v = fromJSON<std::vector<std::string>>(*fixedPeers);
    if (!v) return fail(v.error());
    s.fixedPeers = std::move(*v);
  }
  auto wanted = rd.get(kWanted);
  if (wanted) {
    // Read as an optional so that a stored null also means no selection.
    auto v = fromJSON<std::optional<std::vector<std::string>>>(*wanted);
    if (!v) return fail(v.error());
    s.wanted = std::move(*v);
  }
  auto info = rd.get(kInfo);
  if (info) s.info = std::move(*info);
  auto bitfield = rd.get(kBitfield);
  if (bitfield) s.bitfield = std::move(*bitfield);
  auto addedAt = rd.get(kAddedAt);
  if (addedAt) {
    auto t = parseTime(*addedAt);
    if (!t) return fail(t.error());
    s.addedAt = *t;
  }
  // An absent counter is skipped, but one that is present and malformed fails the whole record.
  for (auto [key, field] : {std::pair{kBytesDownloaded, &s.bytesDownloaded},
                            {kBytesUploaded, &s.bytesUploaded},
                            {kBytesWasted, &s.bytesWasted}}) {
    auto v = rd.get(key);
    if (!v) continue;
    auto n = parseInt(*v);
    if (!n) return fail(n.error());
    *field = *n;
  }
  auto seededFor = rd.get(kSeededFor);
  if (seededFor) {
    auto d = parseDuration(*seededFor);
    if (!d) return fail(d.error());
    s.seededFor = *d;
  }
  for (auto [key, field] : {std::pair{kStarted, &s.started},
                            {kStopAfterDownload, &s.stopAfterDownload},
                            {kStopAfterMetadata, &s.stopAfterMetadata},
                            {kCompleteCmdRun, &s.completeCmdRun}}) {
    auto v = rd.get(key);
    if (!v) continue;
    auto flag = parseBool(*v);
    if (!flag) return fail(flag.error());
    *field = *flag;
  }
  auto version = rd.get(kVersion);
  // Set before the key is looked at, so records without a version count as 1 whatever a fresh
  // ResumeSpec holds.
  s.version = 1;
  if (version) {
    auto n = parseInt(*version);
    if (!n) return fail(n.error());
    s.version = static_cast<int>(*n);
  }
  return s;
}

Result<ResumeSpec> Resumer::read(const std::string& id) {
  Result<ResumeSpec> out = fail(Error("no record"));
  bool flatTrackers = false;
  try {
    auto r = db_->view([&](KvTx& tx) -> Result<void> {
      // The record's own error travels in out while the callback reports success. That leaves r
      // for failures of the transaction itself, the only ones wrapped below.
      out = readTx(tx, id, flatTrackers);
      return {};
    });
    if (!r) return fail(guarded(id, r.error()));
  } catch (const std::exception& e) {
    return fail(guarded(id, Error(e.what())));
  }
  // The rewrite needs a write transaction, so it waits until the view has ended. The next read
  // then finds tiers and skips this step. A failed rewrite fails the read here, whereas readEach
  // ignores it.
  if (out && flatTrackers) {
    std::string tiers = listJSON(out->trackers);
    auto w = updateExisting(id, [&](KvBucket& b) { return b.put(kTrackers, tiers); });
    if (!w) return fail(w.error());
  }
  return out;
}

// Reads many records in one read transaction and calls fn for them in the order of ids, with
// either the record or its error. fn runs while that transaction is open and should not throw,
// since the loop after the transaction starts again at the id being handled.
void Resumer::readEach(const std::vector<std::string>& ids,
                       const std::function<void(const std::string&, Result<ResumeSpec>&)>& fn) {
  std::vector<std::pair<std::string, std::string>> flat;  // id, its tiers to write back
  // Lives outside the transaction so that the last loop knows where to go on: if the view fails
  // before its callback runs, done is 0 and every id gets the error; if it fails afterwards, done
  // equals ids.size() and none does.
  size_t done = 0;
  Result<void> r;
  try {
    r = db_->view([&](KvTx& tx) -> Result<void> {
      const auto top = tx.bucket(bucket_);  // once for all the records
      for (; done < ids.size(); ++done) {
        const std::string& id = ids[done];
        bool flatTrackers = false;
        Result<ResumeSpec> out = fail(Error("no record"));
        // An exception from one record becomes that record's error, and the loop goes on with the
        // next id.
        try {
          out = readIn(top, id, flatTrackers);
        } catch (const std::exception& e) {
          out = fail(guarded(id, Error(e.what())));
        }
        // Taken before fn runs, because fn gets out by mutable reference and may move the trackers
        // away.
        if (out && flatTrackers) flat.emplace_back(id, listJSON(out->trackers));
        fn(id, out);
      }
      return {};
    });
  } catch (const std::exception& e) {
    r = fail(Error(e.what()));
  }
  // The transaction itself failed: the records not handed over yet get its error.
  for (; done < ids.size(); ++done) {
    Result<ResumeSpec> failed = fail(guarded(ids[done], r ? Error("no record") : r.error()));
    fn(ids[done], failed);
  }
  // Runs after the view, as in read, with one transaction for each record. The result is dropped
  // because fn already has the tiers; a record that stays flat is converted again at the next
  // read.
  for (const auto& [id, tiers] : flat) (void)updateExisting(id, [&](KvBucket& b) { return b.put(kTrackers, tiers); });
}

Result<void> Resumer::deleteBitfield(const std::string& id) {
  return updateExisting(id, [&](KvBucket& b) { return b.remove(kBitfield); }, true);
}

Result<void> Resumer::addTrackerTier(const std::string& id, const std::string& url) {
  // Reading the old list and storing the new one share a transaction, so a change made by another
  // writer in between cannot be lost.
  return updateExisting(id, [&](KvBucket& b) -> Result<void> {
    auto stored = b.get(kTrackers);
    if (!stored) return fail(stored.error());
    std::vector<std::vector<std::string>> tiers;
    if (*stored) {
      // The flag is not needed here, since the put below stores the tier form in either case.
      bool flat = false;
      auto t = readTrackers(**stored, flat);
      if (!t) return fail(t.error());
      tiers = std::move(*t);
    }
    // The URL gets a tier of its own at the end, even if it is already listed: a stored ["a"] plus
    // "b" becomes [["a"],["b"]]. A record without trackers starts from an empty list.
    tiers.push_back({url});
    return b.put(kTrackers, listJSON(tiers));
  }, true);
}

}  // namespace kelvo::detail
