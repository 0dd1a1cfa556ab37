// store.json encoding and decoding, private to the store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace mx {

// Appends the whole store as compact JSON: {"threads":{..},"contacts":{..},"hybrid":{..}},
// map keys in ascending order, record keys in their fixed order.
void encodeStore(const ThreadMap& threads, const ContactMap& contacts, const HybridMap& hybrid,
                 std::string& out);

// Fills the (empty) maps from store.json text. Malformed JSON leaves all three empty and returns
// false; a value of the wrong type is left at its zero and the rest is kept.
bool decodeStore(std::string_view json, ThreadMap& threads, ContactMap& contacts,
                 HybridMap& hybrid);
// decodeStore without its fast path: one parse of the whole text, the authority whose result
// the fast path must match on every file it takes.
bool decodeStoreWhole(std::string_view json, ThreadMap& threads, ContactMap& contacts,
                      HybridMap& hybrid);

// Reads and decodes store.json into the (empty) maps. A missing file is an empty store. A file
// that can't be read or is not a store leaves the maps empty and returns why (never any of
// its contents), for the caller's warning. fileBytes, when given, gets the size of a file read.
Outcome loadStore(const std::filesystem::path& file, ThreadMap& threads, ContactMap& contacts,
                  HybridMap& hybrid, size_t* fileBytes = nullptr);

}  // namespace mx
