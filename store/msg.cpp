/*
 * Packs a message's strings into one malloc'd block and hands them out as views. The field setters
 * go through assign: they take the current views from fields(), replace some, and assign builds a
 * new block before freeing the old one. Views obtained earlier therefore dangle once a field
 * changes. Reactions are a second encoding nested inside one field, so changing one decodes and
 * re-encodes them all.
 */
#include "store/msg.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace mx {
namespace {

constexpr size_t kHeader = 3;  // mask (2 bytes) and the size of the length list (1 byte)
// Fields take bits 0 to 13, so this is bit 14; the assertion below keeps it within the 16-bit
// mask.
constexpr uint16_t kMediaBit = uint16_t(1) << Msg::kFieldCount;
static_assert(Msg::kFieldCount < 16);
static_assert(sizeof(void*) != 8 || sizeof(Msg) == 24, "a stored message stays 24 bytes");

uint16_t maskOf(const char* b) {
  uint16_t m;
  std::memcpy(&m, b, sizeof m);
  return m;
}

// Decodes a LEB128 length, low seven bits first, and leaves p just past it: bytes 0xAC 0x02 give
// 44 + (2 << 7) = 300.
size_t readLen(const unsigned char*& p) {
  size_t v = 0;
  for (int shift = 0;; shift += 7) {
    unsigned char c = *p++;
    v |= size_t(c & 0x7F) << shift;
    if (!(c & 0x80)) return v;
  }
}

// Must agree with putLen byte for byte, because buildBlock sizes its allocation with this and then
// writes with putLen.
size_t lenSize(size_t n) {
  size_t k = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++k;
  }
  return k;
}

char* putLen(char* p, size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  return p;
}

// Bytes of block b in all.
size_t blockSize(const char* b) {
  const uint16_t mask = maskOf(b);
  const auto* p = reinterpret_cast<const unsigned char*>(b + kHeader);
  size_t total = kHeader + static_cast<unsigned char>(b[2]);
  for (int f = 0; f < Msg::kFieldCount; ++f) {
    if (mask & (1u << f)) total += readLen(p);
  }
  return total;
}

// A block holding fields, or null when none is set and there is no media reference.
char* buildBlock(const Msg::Fields& fields, bool media) {
  // With media set the mask is never zero, so a block exists even if every field is empty and
  // hasMedia can still tell.
  uint16_t mask = media ? kMediaBit : 0;
  size_t lens = 0, bytes = 0;
  for (int f = 0; f < Msg::kFieldCount; ++f) {
    size_t n = fields[f].size();
    if (n == 0) continue;
    // A 32-bit length needs at most 5 LEB128 bytes, so the whole list is at most 70 bytes and its
    // size fits the single byte b[2].
    if (n > std::numeric_limits<uint32_t>::max()) throw std::length_error("message field");
    mask |= uint16_t(1u << f);
    lens += lenSize(n);
    bytes += n;
  }
  if (mask == 0) return nullptr;
  char* b = static_cast<char*>(std::malloc(kHeader + lens + bytes));
  if (b == nullptr) throw std::bad_alloc();
  std::memcpy(b, &mask, sizeof mask);
  b[2] = static_cast<char>(lens);  // at most 5 bytes for each of 14 fields
  char* p = b + kHeader;
  for (int f = 0; f < Msg::kFieldCount; ++f) {
    if (!fields[f].empty()) p = putLen(p, fields[f].size());
  }
  for (int f = 0; f < Msg::kFieldCount; ++f) {
    if (fields[f].empty()) continue;
    std::memcpy(p, fields[f].data(), fields[f].size());
    p += fields[f].size();
  }
  return b;
}

char* copyBlock(const char* b) {
  if (b == nullptr) return nullptr;
  size_t n = blockSize(b);
  char* c = static_cast<char*>(std::malloc(n));
  if (c == nullptr) throw std::bad_alloc();
  std::memcpy(c, b, n);
  return c;
}

}  // namespace

Msg::Msg(const Msg& o)
    : Date(o.Date),
      Out(o.Out),
      E2EE(o.E2EE),
      Unsent(o.Unsent),
      idTag_(o.idTag_),
      block_(copyBlock(o.block_)) {}

// The copy is made first and then moved in, so a failed allocation leaves this message unchanged.
Msg& Msg::operator=(const Msg& o) {
  if (this != &o) *this = Msg(o);
  return *this;
}

Msg& Msg::operator=(Msg&& o) noexcept {
  if (this != &o) {
    std::free(block_);
    block_ = o.block_;
    o.block_ = nullptr;
    Date = o.Date;
    Out = o.Out;
    E2EE = o.E2EE;
    Unsent = o.Unsent;
    idTag_ = o.idTag_;
  }
  return *this;
}

Msg::~Msg() { std::free(block_); }

std::string_view Msg::field(Field f) const noexcept {
  if (block_ == nullptr) return {};
  const uint16_t mask = maskOf(block_);
  if (!(mask & (1u << f))) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(block_ + kHeader);
  const char* data = block_ + kHeader + static_cast<unsigned char>(block_[2]);
  // Each round clears the lowest set bit and skips one earlier field that is present. With kID,
  // kText and kKind set, reading kKind takes two rounds: data passes the id and the text, and p
  // stops at kKind's own length.
  for (unsigned before = mask & ((1u << f) - 1); before != 0; before &= before - 1) {
    data += readLen(p);
  }
  return {data, readLen(p)};
}

Msg::Fields Msg::fields() const noexcept {
  Fields all;
  for (int i = 0; i < kFieldCount; ++i) all[i] = field(static_cast<Field>(i));
  return all;
}

void Msg::set(Field f, std::string_view v) {
  // An unchanged value, including empty for an absent field, costs no new block.
  if (field(f) == v) return;
  Fields all = fields();
  all[f] = v;  // v may point into the block: the new block is built before the old one goes
  assign(all, hasMedia());
}

void Msg::assign(const Fields& fields, bool media) {
  // fields may view the current block, so the new block and the tag are both made before the free.
  // If building throws, the message is untouched.
  char* b = buildBlock(fields, media);
  idTag_ = tagOf(fields[kID]);
  std::free(block_);
  block_ = b;
}

bool Msg::hasMedia() const noexcept { return block_ != nullptr && (maskOf(block_) & kMediaBit); }

std::shared_ptr<const WAMedia> Msg::media() const {
  if (!hasMedia()) return nullptr;
  return std::make_shared<const WAMedia>(WAMedia{
      std::string(field(kMediaType)),
      std::string(field(kMediaMime)),
      std::string(field(kMediaIntegral)),
  });
}

void Msg::setMedia(const WAMedia* media) {
  Fields all = fields();
  all[kMediaType] = media ? std::string_view(media->Type) : std::string_view();
  all[kMediaMime] = media ? std::string_view(media->Mime) : std::string_view();
  all[kMediaIntegral] = media ? std::string_view(media->Integral) : std::string_view();
  assign(all, media != nullptr);
}

// The kReacts field: for each reaction in the order of the reacting ids, the id's length, the
// id, the emoji's length and the emoji, lengths in LEB128.
std::string Msg::encodeReacts(const Reacts& reacts) {
  std::string out;
  // Ten bytes hold any 64-bit length at seven bits a byte.
  char len[10];
  for (const auto& [who, emoji] : reacts) {
    // Skipped because an empty emoji means no reaction. The map's order makes equal sets encode to
    // equal bytes, which lets set() notice that nothing changed.
    if (emoji.empty()) continue;
    out.append(len, putLen(len, who.size()));
    out += who;
    out.append(len, putLen(len, emoji.size()));
    out += emoji;
  }
  return out;
}

Reacts Msg::reacts() const {
  Reacts out;
  std::string_view enc = field(kReacts);
  const auto* p = reinterpret_cast<const unsigned char*>(enc.data());
  const auto* end = p + enc.size();
  while (p < end) {
    size_t n = readLen(p);
    // A length running past the end stops the decoding; reactions read before it are kept.
    if (n > size_t(end - p)) break;
    std::string who(reinterpret_cast<const char*>(p), n);
    p += n;
    if (p == end) break;
    n = readLen(p);
    if (n > size_t(end - p)) break;
    out.insert_or_assign(std::move(who), std::string(reinterpret_cast<const char*>(p), n));
    p += n;
  }
  return out;
}

void Msg::setReact(std::string_view who, std::string_view emoji) {
  Reacts r = reacts();
  if (emoji.empty()) {
    if (auto it = r.find(who); it != r.end()) r.erase(it);
  } else {
    r.insert_or_assign(std::string(who), std::string(emoji));
  }
  setReacts(r);
}

void Msg::setReacts(const Reacts& reacts) { set(kReacts, encodeReacts(reacts)); }

uint32_t Msg::tagOf(std::string_view id) noexcept {
  uint32_t h = 2166136261u;  // FNV-1a over the size and the last bytes: ids share their prefixes
  // A 34-byte id hashes only bytes 26 to 33, then its size. Different ids can share a tag, so a
  // match must be confirmed against the id itself.
  const size_t from = id.size() > 8 ? id.size() - 8 : 0;
  for (size_t i = from; i < id.size(); ++i) h = (h ^ uint8_t(id[i])) * 16777619u;
  return (h ^ uint32_t(id.size())) * 16777619u;
}

}  // namespace mx
