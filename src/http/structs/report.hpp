#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/structs/machine.hpp"
#include "http/structs/user.hpp"
#include "json/record.hpp"

// The reports a machine posts in an envelope, by kind.
namespace corvane::http::structs {

struct SlotsData {
  std::string serial;
  json::Map<SlotStatus> slots;
};
CORVANE_RECORD(SlotsData, (serial, slots))

// A slot with the card in it.
struct SlotInfo {
  std::uint32_t index = 0;
  std::string serial;  // the card's mac in decimal
  std::uint8_t battery = 0;
};
CORVANE_RECORD(SlotInfo, (index, serial, battery))

struct SlotData {
  std::string serial;
  SlotInfo slot;
};
CORVANE_RECORD(SlotData, (serial, slot))

struct RentUserInfo {
  std::string id;
  double score = 0;
  std::optional<std::string> pid;
};
CORVANE_RECORD(RentUserInfo, (id, score, pid))

struct RentData {
  std::string serial;
  SlotInfo slot;
  RentUserInfo user;
};
CORVANE_RECORD(RentData, (serial, slot, user))

struct UsersData {
  std::string serial;
  json::Map<user::User> users;  // by user id
};
CORVANE_RECORD(UsersData, (serial, users))

struct QrCodeData {
  std::string serial;
  std::string qrcode;
};
CORVANE_RECORD(QrCodeData, (serial, qrcode))

struct OfflineRecord {
  std::string action;  // "rent" binds the card, anything else unbinds it
  std::string user_id;
  std::string card;  // the card's mac in decimal
  std::int64_t timestamp = 0;
};
CORVANE_RECORD(OfflineRecord, (action, user_id, card, timestamp))

struct OfflineRecordsData {
  std::string serial;
  std::vector<OfflineRecord> records;
};
CORVANE_RECORD(OfflineRecordsData, (serial, records))

}  // namespace corvane::http::structs
