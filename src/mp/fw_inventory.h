// FwInventory: the firmware installed in the server, as two ordered lists of
// {firmware id, version}. Image packages are matched against it by id, and
// the first entry with a matching id wins, so the order of appending is part
// of the behaviour.
#pragma once

#include <vector>

#include "images/fw_id.h"
#include "images/fw_version.h"

struct ChannelHolder;

struct FwInventoryEntry {
  FwId id{};
  FwVersion version;  // empty (fresh) when the entry only names an id
};

struct FwInventory {
  std::vector<FwInventoryEntry> devices;  // installed devices and their versions
  std::vector<FwInventoryEntry> targets;  // ids that describe the server (platform, families, models)

  void Clear() {
    devices.clear();
    targets.clear();
  }
  void AddDevice(const FwInventoryEntry& entry) { devices.push_back(entry); }
  void AddTarget(const FwInventoryEntry& entry) { targets.push_back(entry); }
  void AddTargetId(const FwId& id) { targets.push_back(FwInventoryEntry{id, FwVersion{}}); }
  void AddDeviceAndTarget(const FwInventoryEntry& device, const FwInventoryEntry& target) {
    devices.push_back(device);
    targets.push_back(target);
  }

  // Collection (mp/inventory.cpp). From the processor's own list; false when
  // that list is empty or cannot be read, and nothing is added then.
  bool CollectQuillonInventory(ChannelHolder* holder);
  // Device by device from SMBIOS and the processor's queries; false when the
  // platform or the processor itself cannot be identified.
  bool Collect(ChannelHolder* holder);
};
