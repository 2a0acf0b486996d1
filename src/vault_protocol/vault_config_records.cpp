/*
 * Codes a vault's configuration and state records to and from the XDR stream. Two of the records
 * have their field order written once, in a layout template that encoder and decoder each run with
 * their own lambda, taking the version from the writer or reader. The container decoders empty the
 * destination, have the count word checked against the bytes left, then read entry by entry, so an
 * error part-way leaves the entries read so far.
 */
#include "vault_protocol/vault_config_records.h"

namespace DIVA {
namespace RPCXDR {

namespace {

// The server configuration's fields in wire order for protocol version v;
// `code` encodes or decodes one field. Works on the writer's and the
// reader's side alike.
template <class Record, class Code>
void serverConfigLayout(std::uint32_t v, Record& r, Code code) {
  // No field carries a tag, so the order of these calls is the format: moving one shifts every
  // field after it.
  code(r.settingsText);
  code(r.number1);
  if (v >= 5000) code(r.text2);
  code(r.text3);
  code(r.text4);
  code(r.text6);
  code(r.text5);
  code(r.number2);
  code(r.number3);
  // A decode leaves the fields of the branch not taken as they were: at version 5600 number4 is
  // read and text7 keeps its old value.
  if (v >= 5500) {
    code(r.number4);
  } else {
    code(r.text7);
    code(r.text9);
    code(r.text10);
    code(r.text11);
    code(r.text12);
    code(r.text13);
  }
  if (v >= 5000) code(r.text14);
  if (v >= 25) code(r.text15);
  if (v >= 3000) {
    code(r.text16);
    code(r.text17);
    code(r.text18);
    code(r.text19);
    code(r.text20);
    code(r.text21);
    code(r.text8);
    code(r.text22);
    code(r.number5);
    code(r.number6);
    code(r.number7);
    code(r.number8);
  }
  if (v >= 5600) code(r.textList);
  code(r.resultWord);
  if (v >= 5709) code(r.number9);
}

// Least wire size of one entry, used to bound a count: number, two length words and the flag word,
// 4 * 4 = 16.
constexpr std::uint32_t kServiceBytes = 16;
constexpr std::uint32_t kLogicalNameBytes = 8;
// Two length words and two numbers make 16, the isotime adds 20.
constexpr std::uint32_t kQueueEntryBytes = 36;

}  // namespace

void encode(XDRWriter& writer, const DIVAGetServerConfigReply& record) {
  serverConfigLayout(writer.version(), record, [&](const auto& value) { encode(writer, value); });
}

void decode(XDRReader& reader, DIVAGetServerConfigReply& record) {
  const std::uint32_t v = reader.version();
  // The layout passes over fields the version lacks without touching them, so those to be emptied
  // are handled here. At version 4000 text2 and textList are cleared, while text16 to text21 are
  // read.
  if (v < 5000) record.text2.clear();
  if (v < 25) record.text15.clear();
  if (v < 3000)
    for (std::string* text : {&record.text16, &record.text17, &record.text18, &record.text19, &record.text20,
                              &record.text21})
      text->clear();
  if (v < 5600) record.textList.clear();
  serverConfigLayout(v, record, [&](auto& value) { decode(reader, value); });
}

void decode(XDRReader& reader, DIVAVaultDBConfig& record) {
  decode(reader, record.number1);
  decode(reader, record.text1);
  decode(reader, record.text2);
  decode(reader, record.text3);
  if (reader.version() >= 5500) decode(reader, record.text4);
}

namespace {

constexpr std::uint32_t kConfigFileText5Version = 5500;

template <class Record, class Code>
void configFileLayout(std::uint32_t v, Record& r, Code code) {
  code(r.number1);
  code(r.number2);
  code(r.text4);
  code(r.text1);
  code(r.text2);
  code(r.text3);
  if (v >= kConfigFileText5Version) code(r.text5);
}

}  // namespace

void encode(XDRWriter& writer, const DIVAVaultDBConfigFile& record) {
  configFileLayout(writer.version(), record, [&](const auto& value) { encode(writer, value); });
}
void decode(XDRReader& reader, DIVAVaultDBConfigFile& record) {
  configFileLayout(reader.version(), record, [&](auto& value) { decode(reader, value); });
}

void encode(XDRWriter& writer, const DIVAMaintenanceSettingsParam& record) { encode(writer, record.maintenanceStatus); }
void decode(XDRReader& reader, DIVAMaintenanceSettingsParam& record) { decode(reader, record.maintenanceStatus); }

void decode(XDRReader& reader, ServicesInfo& services) {
  services.clear();
  // With 100 bytes left after the count word, at most 100 / 16 = 6 entries are accepted.
  const std::uint32_t count = decodeCount(reader, kServiceBytes);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::int32_t number = 0;
    boost::tuple<std::string, std::string, bool> service;
    decode(reader, number);
    decode(reader, service.get<0>());
    decode(reader, service.get<1>());
    decode(reader, service.get<2>());
    // A repeated number has been read in full before emplace ignores it, so the reader stands at
    // the next entry.
    services.emplace(number, service);
  }
}

void encode(XDRWriter& writer, const LogicalNames& names) {
  encode(writer, CHECKED_CAST(std::uint32_t, names.size()));
  for (const auto& pair : names) encode(writer, pair);
}
void decode(XDRReader& reader, LogicalNames& names) {
  names.clear();
  const std::uint32_t count = decodeCount(reader, kLogicalNameBytes);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The map's own pairs have a const key, which cannot be decoded into; hence a pair of plain
    // strings, moved in afterwards.
    std::pair<std::string, std::string> pair;
    decode(reader, pair);
    names.insert(std::move(pair));
  }
}

// Overload resolution prefers this to the generic list template, which would keep the old entries
// and bound the count by 4 bytes per element instead of 36.
void decode(XDRReader& reader, std::list<DIVAQueueEntry>& entries) {
  entries.clear();
  const std::uint32_t count = decodeCount(reader, kQueueEntryBytes);
  for (std::uint32_t i = 0; i < count; ++i) {
    DIVAQueueEntry entry;
    decode(reader, entry);
    entries.push_back(std::move(entry));
  }
}

}  // namespace RPCXDR
}  // namespace DIVA
