// The process-wide records of chat-name look-ups, shared by every account: when each chat was
// last looked up and whether that worked, and which chats have a learning task running.
#pragma once

#include <cstddef>
#include <string>

namespace mx::names {

// Whether a learning task runs for the key (account id "|" thread id).
bool learning(const std::string& key);
// How many learning tasks run, across all accounts.
size_t learningCount();
// Forgets every look-up and learning key; for tests that need a clean process.
void resetForTests();

}  // namespace mx::names
