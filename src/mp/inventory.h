// The per-device inventory steps. FwInventory::CollectQuillonInventory and
// FwInventory::Collect (mp/fw_inventory.h) run them in a fixed order; each
// adds what it finds and logs the rest.
#pragma once

#include "images/fw_id.h"
#include "mp/fw_inventory.h"

struct ChannelHolder;

// Firmware ids of the inventory entries.
namespace InventoryIds {
extern const FwId kManagementProcessor;
extern const FwId kManagementProcessorGen4;
extern const FwId kManagementProcessorGen5;
extern const FwId kSystemRom;
extern const FwId kCustomizationRom;
extern const FwId kCustomizationRomBaseline;
extern const FwId kPlatDef;
extern const FwId kCpld;
extern const FwId kPowerPic;
extern const FwId kBrenwick;
extern const FwId kNvdimm;
}  // namespace InventoryIds

// Fails when the processor's version cannot be read or its generation is
// neither 4 nor 5.
bool Inventory_Vex(FwInventory& inventory, ChannelHolder* holder);
void Inventory_SystemROM(FwInventory& inventory);
void Inventory_CustomizationROM(FwInventory& inventory);
void Inventory_PlatDef(FwInventory& inventory, ChannelHolder* holder);
void Inventory_CPLD(FwInventory& inventory);
void Inventory_PowerPIC(FwInventory& inventory, ChannelHolder* holder);
void Inventory_Brenwick(FwInventory& inventory, ChannelHolder* holder);
void Inventory_NVMeBackplane(FwInventory& inventory, ChannelHolder* holder);
// Adds the NVDIMM device entry before the first NVDIMM target of each call.
void Inventory_NVDIMM(FwInventory& inventory);
