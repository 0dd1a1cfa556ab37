#include "store/store_codec.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/memory.h"

namespace mx {
namespace {

// ---------------------------------------------------------------------------------------------
// Encoding. The structure and the fixed keys are appended as literals; every string value goes
// through JsonWriter::appendString, which applies the escaping rules of our JSON files.

void putStr(std::string& out, std::string_view s) { JsonWriter::appendString(out, s); }

void putInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void putBool(std::string& out, bool b) { out += b ? "true" : "false"; }

template <class Map>
std::vector<const typename Map::value_type*> sortedEntries(const Map& m) {
  std::vector<const typename Map::value_type*> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return v;
}

void encodeMedia(std::string_view type, std::string_view mime, std::string_view integral,
                 std::string& out) {
  out += "{\"type\":";
  putStr(out, type);
  if (!mime.empty()) {
    out += ",\"mime\":";
    putStr(out, mime);
  }
  out += ",\"integral\":";
  if (integral.empty()) {
    out += "null";
  } else {
    out += '"';
    base64Encode(integral, out);
    out += '"';
  }
  out += '}';
}

void encodeMsg(const Msg& m, std::string& out) {
  out += "{\"id\":";
  putStr(out, m.id());
  out += ",\"out\":";
  putBool(out, m.Out);
  out += ",\"text\":";
  putStr(out, m.text());
  out += ",\"date\":";
  putInt(out, m.Date);
  auto opt = [&out](std::string_view key, std::string_view v) {
    if (v.empty()) return;
    out += key;
    putStr(out, v);
  };
  opt(",\"sender\":", m.sender());
  opt(",\"sender_name\":", m.senderName());
  opt(",\"photo\":", m.photo());
  opt(",\"video\":", m.video());
  opt(",\"audio\":", m.audio());
  opt(",\"kind\":", m.kind());
  opt(",\"reply_to\":", m.replyTo());
  if (m.E2EE) out += ",\"e2ee\":true";
  if (m.Unsent) out += ",\"unsent\":true";
  opt(",\"gone\":", m.gone());
  if (m.hasMedia()) {
    out += ",\"wa_media\":";
    encodeMedia(m.field(Msg::kMediaType), m.field(Msg::kMediaMime), m.field(Msg::kMediaIntegral),
                out);
  }
  if (m.hasReacts()) {
    out += ",\"rx\":{";
    bool first = true;
    for (const auto& [who, emoji] : m.reacts()) {
      if (!first) out += ',';
      first = false;
      putStr(out, who);
      out += ':';
      putStr(out, emoji);
    }
    out += '}';
  }
  out += '}';
}

void encodeThread(const Thread& t, std::string& out) {
  out += "{\"tid\":";
  putStr(out, t.TID);
  out += ",\"group\":";
  putBool(out, t.Group);
  if (t.E2EE) out += ",\"e2ee\":true";
  if (!t.FBKey.empty()) {
    out += ",\"fbkey\":";
    putStr(out, t.FBKey);
  }
  out += ",\"name\":";
  putStr(out, t.Name);
  out += ",\"avatar\":";
  putStr(out, t.Avatar);
  out += ",\"last\":";
  putStr(out, t.Last);
  out += ",\"date\":";
  putInt(out, t.Date);
  if (t.ReadTS != 0) {
    out += ",\"read_ts\":";
    putInt(out, t.ReadTS);
  }
  out += ",\"unread\":";
  putInt(out, t.Unread);
  if (t.Pending) out += ",\"pending\":true";
  if (t.GapFrom != 0) {
    out += ",\"gap_from\":";
    putInt(out, t.GapFrom);
  }
  // A chat paged back beyond its limit holds more in memory than the file keeps; the file's
  // copy then lacks the oldest, so it isn't the whole history even if memory's is.
  const size_t limit = savedMsgLimit(t);
  const size_t from = t.Msgs.size() > limit ? t.Msgs.size() - limit : 0;
  if (t.NoMore && from == 0) out += ",\"no_more\":true";
  out += ",\"msgs\":[";
  for (size_t i = from; i < t.Msgs.size(); ++i) {
    if (i > from) out += ',';
    encodeMsg(t.Msgs[i], out);
  }
  out += ']';
  if (!t.Members.empty()) {
    out += ",\"members\":{";
    bool first = true;
    for (const auto& id : t.Members) {
      if (!first) out += ',';
      first = false;
      putStr(out, id);
      out += ":true";
    }
    out += '}';
  }
  auto opt = [&out](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    out += key;
    putStr(out, v);
  };
  opt(",\"igkey\":", t.IGKey);
  opt(",\"iglong\":", t.IGLong);
  opt(",\"igcur\":", t.IGCursor);
  out += '}';
}

// ---------------------------------------------------------------------------------------------
// Decoding. simdjson's DOM parser validates the whole text first (with the SIMD kernel chosen at
// run time), so anything that is not JSON is rejected before a record is touched; the walk then
// takes every value of the expected type and leaves a value of any other type at its zero.

namespace dom = simdjson::dom;

std::string_view str(dom::element v) {
  std::string_view s;
  return v.get_string().get(s) == simdjson::SUCCESS ? s : std::string_view();
}
int64_t i64(dom::element v) {
  int64_t n = 0;
  return v.get_int64().get(n) == simdjson::SUCCESS ? n : 0;
}
bool boolean(dom::element v) {
  bool b = false;
  return v.get_bool().get(b) == simdjson::SUCCESS && b;
}
// Calls fn(key, value) for each member of v; nothing when v is not an object.
template <class Fn>
void eachMember(dom::element v, Fn&& fn) {
  dom::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return;
  for (auto [k, val] : o) fn(k, val);
}

// A message's strings, gathered from its object and then stored with one allocation. Views
// point into the parser's buffers; the decoded reactions and media record are held here.
struct MsgDraft {
  Msg::Fields fields{};
  bool media = false;
  std::string reacts, integral;
};

// A wa_media object; anything else leaves the message without media.
void decodeMedia(dom::element v, MsgDraft& d) {
  d.media = false;
  d.fields[Msg::kMediaType] = d.fields[Msg::kMediaMime] = d.fields[Msg::kMediaIntegral] = {};
  dom::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return;
  d.media = true;
  for (auto [k, val] : o) {
    if (k == "type") {
      d.fields[Msg::kMediaType] = str(val);
    } else if (k == "mime") {
      d.fields[Msg::kMediaMime] = str(val);
    } else if (k == "integral") {
      d.integral.clear();
      if (!base64Decode(str(val), d.integral)) d.integral.clear();
      d.fields[Msg::kMediaIntegral] = d.integral;
    }
  }
}

void decodeMsg(dom::object o, Msg& m) {
  MsgDraft d;
  auto& f = d.fields;
  for (auto [k, v] : o) {
    switch (k.size() > 0 ? k[0] : 0) {
      case 'i':
        if (k == "id") f[Msg::kID] = str(v);
        break;
      case 'o':
        if (k == "out") m.Out = boolean(v);
        break;
      case 't':
        if (k == "text") f[Msg::kText] = str(v);
        break;
      case 'd':
        if (k == "date") m.Date = i64(v);
        break;
      case 's':
        if (k == "sender") {
          f[Msg::kSender] = str(v);
        } else if (k == "sender_name") {
          f[Msg::kSenderName] = str(v);
        }
        break;
      case 'p':
        if (k == "photo") f[Msg::kPhoto] = str(v);
        break;
      case 'v':
        if (k == "video") f[Msg::kVideo] = str(v);
        break;
      case 'a':
        if (k == "audio") f[Msg::kAudio] = str(v);
        break;
      case 'k':
        if (k == "kind") f[Msg::kKind] = str(v);
        break;
      case 'r':
        if (k == "reply_to") {
          f[Msg::kReplyTo] = str(v);
        } else if (k == "rx") {
          Reacts rx;
          eachMember(v, [&rx](std::string_view who, dom::element emoji) {
            std::string_view e;
            if (emoji.get_string().get(e) == simdjson::SUCCESS)
              rx.insert_or_assign(std::string(who), e);
          });
          d.reacts = Msg::encodeReacts(rx);
          f[Msg::kReacts] = d.reacts;
        }
        break;
      case 'e':
        if (k == "e2ee") m.E2EE = boolean(v);
        break;
      case 'u':
        if (k == "unsent") m.Unsent = boolean(v);
        break;
      case 'g':
        if (k == "gone") f[Msg::kGone] = str(v);
        break;
      case 'w':
        if (k == "wa_media") decodeMedia(v, d);
        break;
    }
  }
  m.assign(f, d.media);
}

void decodeMsgs(dom::element v, std::vector<Msg>& dst) {
  dst.clear();
  dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return;
  dst.reserve(arr.size());
  for (dom::element e : arr) {
    dom::object o;
    // An entry that is not an object is no message.
    if (e.get_object().get(o) != simdjson::SUCCESS) continue;
    decodeMsg(o, dst.emplace_back());
  }
  // Everything that reads or adds messages relies on the ascending dates; a file that lost them
  // gets them back, keeping the file's order among equal dates.
  auto byDate = [](const Msg& a, const Msg& b) { return a.Date < b.Date; };
  if (!std::is_sorted(dst.begin(), dst.end(), byDate)) {
    std::stable_sort(dst.begin(), dst.end(), byDate);
  }
}

void decodeThread(dom::object o, Thread& t) {
  for (auto [k, v] : o) {
    switch (k.size() > 0 ? k[0] : 0) {
      case 't':
        if (k == "tid") t.TID = str(v);
        break;
      case 'g':
        if (k == "group") {
          t.Group = boolean(v);
        } else if (k == "gap_from") {
          t.GapFrom = i64(v);
        }
        break;
      case 'e':
        if (k == "e2ee") t.E2EE = boolean(v);
        break;
      case 'f':
        if (k == "fbkey") t.FBKey = str(v);
        break;
      case 'n':
        if (k == "name") {
          t.Name = str(v);
        } else if (k == "no_more") {
          t.NoMore = boolean(v);
        }
        break;
      case 'a':
        if (k == "avatar") t.Avatar = str(v);
        break;
      case 'l':
        if (k == "last") t.Last = str(v);
        break;
      case 'd':
        if (k == "date") t.Date = i64(v);
        break;
      case 'r':
        if (k == "read_ts") t.ReadTS = i64(v);
        break;
      case 'u':
        if (k == "unread") {
          int64_t n = i64(v);
          t.Unread = n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()
                         ? static_cast<int>(n)
                         : 0;
        }
        break;
      case 'p':
        if (k == "pending") t.Pending = boolean(v);
        break;
      case 'm':
        if (k == "msgs") {
          decodeMsgs(v, t.Msgs);
        } else if (k == "members") {
          t.Members.clear();
          eachMember(v, [&t](std::string_view id, dom::element in) {
            if (boolean(in)) t.Members.emplace(id);
          });
        }
        break;
      case 'i':
        if (k == "igkey") {
          t.IGKey = str(v);
        } else if (k == "iglong") {
          t.IGLong = str(v);
        } else if (k == "igcur") {
          t.IGCursor = str(v);
        }
        break;
    }
  }
}

void decodeThreads(dom::element v, ThreadMap& dst) {
  dst.clear();
  eachMember(v, [&dst](std::string_view key, dom::element tv) {
    dom::object to;
    // A thread that is not an object is dropped rather than kept as an empty record.
    if (tv.get_object().get(to) != simdjson::SUCCESS) return;
    Thread t;
    decodeThread(to, t);
    t.TID = key;  // a thread's id is the key it is filed under
    dst.insert_or_assign(std::string(key), std::move(t));
  });
}

void decodeContacts(dom::element v, ContactMap& dst) {
  dst.clear();
  eachMember(v, [&dst](std::string_view key, dom::element cv) {
    dom::object co;
    if (cv.get_object().get(co) != simdjson::SUCCESS) return;
    Contact c;
    for (auto [k, val] : co) {
      if (k == "name") {
        c.Name = str(val);
      } else if (k == "avatar") {
        c.Avatar = str(val);
      }
    }
    dst.insert_or_assign(std::string(key), std::move(c));
  });
}

void decodeHybrid(dom::element v, HybridMap& dst) {
  dst.clear();
  eachMember(v, [&dst](std::string_view key, dom::element hv) {
    std::string_view to;
    if (hv.get_string().get(to) == simdjson::SUCCESS) {
      dst.insert_or_assign(std::string(key), std::string(to));
    }
  });
}

// The fast path splits the document itself and parses each thread (and each other top-level
// value) as a document of its own with one small parser, so the parser's buffers stay at the
// size of the largest thread instead of several times the whole file. It accepts only what it
// understands; anything else (escaped keys, a "threads" value that is not an object, malformed
// text) makes the caller redo the whole file with one parse, which is the authority.
class Splitter {
 public:
  Splitter(const char* p, size_t n) : p_(p), n_(n) {}

  bool decode(ThreadMap& threads, ContactMap& contacts, HybridMap& hybrid) {
    if (!lit('{')) return false;
    if (!lit('}')) {
      do {
        std::string_view k;
        if (!key(k) || !lit(':')) return false;
        if (k == "threads") {
          if (!decodeThreads(threads)) return false;
          continue;
        }
        dom::element v;
        if (!piece(v)) return false;
        // A map of the wrong type is the authority's to report.
        if ((k == "contacts" || k == "hybrid") && !v.is_object() && !v.is_null()) return false;
        if (k == "contacts") {
          decodeContacts(v, contacts);
        } else if (k == "hybrid") {
          decodeHybrid(v, hybrid);
        }
      } while (lit(','));
      if (!lit('}')) return false;
    }
    ws();
    return i_ == n_;
  }

 private:
  void ws() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\n' || p_[i_] == '\r' || p_[i_] == '\t')) ++i_;
  }
  bool lit(char c) {
    ws();
    if (i_ < n_ && p_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // A key without escapes.
  bool key(std::string_view& k) {
    ws();
    if (i_ >= n_ || p_[i_] != '"') return false;
    size_t start = ++i_;
    for (; i_ < n_; ++i_) {
      auto c = static_cast<unsigned char>(p_[i_]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
    }
    if (i_ >= n_) return false;
    k = std::string_view(p_ + start, i_ - start);
    ++i_;
    return simdjson::validate_utf8(k.data(), k.size());
  }
  // Moves past the string whose opening quote is at i_.
  bool skipString() {
    size_t start = ++i_;
    for (;;) {
      const void* q = std::memchr(p_ + i_, '"', n_ - i_);
      if (q == nullptr) return false;
      size_t j = static_cast<size_t>(static_cast<const char*>(q) - p_), k = j;
      while (k > start && p_[k - 1] == '\\') --k;
      i_ = j + 1;
      if ((j - k) % 2 == 0) return true;
    }
  }
  // Moves past the value at i_: a container to its matching bracket, a scalar to the next
  // delimiter. The parse of the piece checks everything else.
  bool skipValue() {
    ws();
    if (i_ >= n_) return false;
    if (p_[i_] == '"') return skipString();
    if (p_[i_] != '{' && p_[i_] != '[') {
      while (i_ < n_ && p_[i_] != ',' && p_[i_] != '}' && p_[i_] != ']') ++i_;
      return true;
    }
    int depth = 0;
    while (i_ < n_) {
      char c = p_[i_];
      if (c == '"') {
        if (!skipString()) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++i_;
        return true;
      }
      ++i_;
    }
    return false;
  }
  // Parses the next value as a document of its own. The bytes after it (the rest of the file
  // and its padding) serve as the parser's padding.
  bool piece(dom::element& v) {
    ws();
    size_t start = i_;
    if (!skipValue()) return false;
    auto* b = reinterpret_cast<const uint8_t*>(p_ + start);
    return parser_.parse(b, i_ - start, false).get(v) == simdjson::SUCCESS;
  }
  bool decodeThreads(ThreadMap& threads) {
    threads.clear();
    if (!lit('{')) return false;
    if (lit('}')) return true;
    do {
      std::string_view k;
      if (!key(k) || !lit(':')) return false;
      ws();
      if (i_ >= n_ || p_[i_] != '{') return false;
      dom::element v;
      dom::object o;
      if (!piece(v) || v.get_object().get(o) != simdjson::SUCCESS) return false;
      Thread t;
      decodeThread(o, t);
      t.TID = k;
      threads.insert_or_assign(std::string(k), std::move(t));
    } while (lit(','));
    return lit('}');
  }

  const char* p_;
  size_t n_;
  size_t i_ = 0;
  dom::parser parser_;
};

// Fills the maps. False, with the maps empty, when the text is not JSON; *problem (when given)
// then says why, and for a JSON document that is no store (or only partly one) what is wrong.
bool decodePadded(const simdjson::padded_string& text, ThreadMap& threads, ContactMap& contacts,
                  HybridMap& hybrid, std::string* problem, bool fast = true) {
  if (fast && Splitter(text.data(), text.size()).decode(threads, contacts, hybrid)) return true;
  threads.clear();
  contacts.clear();
  hybrid.clear();
  dom::parser parser;
  dom::element root;
  if (auto err = parser.parse(text).get(root); err != simdjson::SUCCESS) {
    if (problem) *problem = std::string("not valid JSON: ") + simdjson::error_message(err);
    return false;
  }
  // A document that is not an object (an array, null, a number) holds nothing for us.
  if (!root.is_object()) {
    if (problem) *problem = "not a JSON object";
    return true;
  }
  std::string wrongType;
  eachMember(root, [&](std::string_view k, dom::element v) {
    if (k == "threads") {
      decodeThreads(v, threads);
    } else if (k == "contacts") {
      decodeContacts(v, contacts);
    } else if (k == "hybrid") {
      decodeHybrid(v, hybrid);
    } else {
      return;  // not ours
    }
    if (!v.is_object() && !v.is_null())
      wrongType += (wrongType.empty() ? "" : ", ") + std::string(k);
  });
  if (problem && !wrongType.empty()) *problem = "not an object: " + wrongType;
  return true;
}

}  // namespace

void encodeStore(const ThreadMap& threads, const ContactMap& contacts, const HybridMap& hybrid,
                 std::string& out) {
  out += "{\"threads\":{";
  bool first = true;
  for (const auto* e : sortedEntries(threads)) {
    if (!first) out += ',';
    first = false;
    putStr(out, e->first);
    out += ':';
    encodeThread(e->second, out);
  }
  out += "},\"contacts\":{";
  first = true;
  for (const auto* e : sortedEntries(contacts)) {
    if (!first) out += ',';
    first = false;
    putStr(out, e->first);
    out += ":{\"name\":";
    putStr(out, e->second.Name);
    if (!e->second.Avatar.empty()) {
      out += ",\"avatar\":";
      putStr(out, e->second.Avatar);
    }
    out += '}';
  }
  out += "},\"hybrid\":{";
  first = true;
  for (const auto* e : sortedEntries(hybrid)) {
    if (!first) out += ',';
    first = false;
    putStr(out, e->first);
    out += ':';
    putStr(out, e->second);
  }
  out += "}}";
}

bool decodeStore(std::string_view json, ThreadMap& threads, ContactMap& contacts,
                 HybridMap& hybrid) {
  simdjson::padded_string padded(json);
  return decodePadded(padded, threads, contacts, hybrid, nullptr);
}

bool decodeStoreWhole(std::string_view json, ThreadMap& threads, ContactMap& contacts,
                      HybridMap& hybrid) {
  simdjson::padded_string padded(json);
  return decodePadded(padded, threads, contacts, hybrid, nullptr, false);
}

Outcome loadStore(const std::filesystem::path& file, ThreadMap& threads, ContactMap& contacts,
                  HybridMap& hybrid, size_t* fileBytes) {
  simdjson::padded_string text;
  FileRead r = readRegularFile(file, kMaxDataFileBytes, [&text](size_t n) {
    text = simdjson::padded_string(n);
    adviseHugePages(text.data(), text.size());
    return text.data();
  });
  if (r.missing) return Outcome();
  if (!r.ok()) return Error(r.failure);
  if (fileBytes) *fileBytes = text.size();
  std::string problem;
  decodePadded(text, threads, contacts, hybrid, &problem);
  if (!problem.empty()) return Error(problem);
  return Outcome();
}

}  // namespace mx
