// The secure side of the sandbox's world: devices with their published keys, the peers' own
// Signal stores, each device's stream log, and records of what the account's devices sent.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clients/e2ee/session.h"

namespace mx::sandbox {

struct SecureDevice {
  int64_t user = 0;
  int32_t number = 0;
  // A peer's device, whose private keys the sandbox holds (store set); otherwise a device a
  // client registered, of which it knows the published keys only.
  std::unique_ptr<e2ee::KeyStore> store;
  bool removed = false;  // logged out by the service
  // What the device published, without a one-time pre-key (deviceId set, preKeyId 0).
  e2ee::PreKeyBundle published;
  std::deque<std::pair<uint32_t, std::string>> preKeys;  // one-time keys not handed out yet
  std::string fbDeviceId;
  // Group sender keys this (peer) device has handed to each receiving device, per chat.
  std::set<std::pair<std::string, std::pair<int64_t, int32_t>>> distributed;
  // The stream log of a registered device: the newest frames, numbered from 1.
  struct Frame {
    uint64_t seq = 0;
    std::string line;
  };
  std::deque<Frame> log;
  uint64_t seq = 0;
};

}  // namespace mx::sandbox
