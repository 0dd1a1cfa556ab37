// Renders world records as sync table rows (the JSON of sandbox/PROTOCOL.md).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "sandbox/server/model.h"

namespace mx::sandbox {

using nlohmann::json;

json contactRow(const Person& p);
json threadRow(const Thread& t, int64_t forUser);
// Appends the message's row under `kind` ("insertMessage"/"upsertMessage") and its
// attachment rows to `table`.
void addMessageRows(json& table, const Thread& t, const Message& m, const char* kind);
void addRow(json& table, const char* kind, json row);
// Appends every row of `from` to `into`, kind by kind.
void mergeTable(json& into, const json& from);

}  // namespace mx::sandbox
