// What the process tests of both systems share: the environment of a bare mxbridge, waiting
// for it to serve, and the checks each system runs with its own ways of stopping it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/child_process.h"
#include "tests/support/temp_dir.h"

namespace mx::test {

// The settings of a bare mxbridge on `port` with its data under dir/data. The end of its input
// stops it (EXIT_ON_STDIN_EOF=1), which is what a stop request is on Windows.
std::map<std::string, std::string> baseEnv(const TempDir& dir, int port);

// GET with the key; the parsed answer or null when the server didn't answer.
nlohmann::json get(int port, const std::string& path);
bool waitUntilServing(int port);

using StopFn = std::function<void(ChildProcess&)>;

// Starts mxbridge on an account directory with a broken store, a stale media file and a bad
// name; checks that it loads the account, prunes the media, and exits cleanly on `stop`.
void expectLoadsAccountsAndStops(const char* name, const StopFn& stop, bool exitOnEof);

// Full stores in `accounts` account directories: one store.json with 200 chats of 300 messages,
// hard-linked into each, so loading them all takes a good while.
void writeFullStores(const std::filesystem::path& acc, int accounts);
// Writes full stores into data/data/acc for more accounts than the service has store loaders
// (one per core), so that every loader still has stores ahead of it when `stop` comes; `stop`
// while the accounts load then ends the loading early and the process exits cleanly.
void expectStopDuringLoadingEndsItEarly(const TempDir& data, const char* name, const StopFn& stop);

}  // namespace mx::test
