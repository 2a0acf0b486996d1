/*
 * Turns the handshake messages into length-prefixed frames and back, and builds the key text from
 * a shared constant and part of a source text. A sender fills a message with initialize and then
 * calls serialize, which hands the members in wire order to a writing MessageSerializer;
 * deserialize takes them from a reading one. Frames carry no field names, so both methods of a
 * class must use the same order and the same fixed or variable form. A text that cannot be read
 * makes deserialize return false, while an unreadable number gets a fallback value, which Message3
 * accepts and Message4 and Message6 report as a failure.
 */
#include "transport/handshake_messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "foundation/random_generator.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/coding.h"
#include "transport/version.h"

namespace Handshake {

namespace {

// Cannot be mistaken for a real length, because a writer refuses to grow a frame past its
// capacity.
const unsigned kFailed = static_cast<unsigned>(-1);
// SecretKey compares the setting's size with this array's, so changing the length here also
// changes the length the setting must have.
const char kBuiltInKeyConstant[] = "q7Vd2RkX9mTz4LwB8cNe";

// Copies at most `capacity` - 1 characters and terminates.
void copyText(char* destination, std::size_t capacity, const char* source) {
  // Zeroing the whole array makes a null source an empty text and leaves no old bytes behind a
  // shorter one. The source must not lie inside the destination, since it would be wiped before
  // the copy.
  std::memset(destination, 0, capacity);
  if (source != nullptr) std::memcpy(destination, source, strnlen(source, capacity - 1));
}

// The leading decimal digits of `text`; none gives 0.
std::int32_t leadingNumber(const char* text) {
  // Unsigned arithmetic wraps on a long run of digits, where a signed sum would overflow with
  // undefined behaviour. "0007" gives 7.
  std::uint32_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) value = value * 10 + static_cast<unsigned>(*text - '0');
  return static_cast<std::int32_t>(value);
}

// Pads to at least four digits but does not cut: 7 gives "0007" and 60000 gives "60000", which a
// 4-byte fixed field then shortens to "6000".
std::string numberText(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(value));
  return text;
}

// `capacity` may be at most 16, the size of the local array. A refused field leaves `value` alone
// so the caller can choose the fallback; a readable field without leading digits succeeds with 0.
bool readNumberField(MessageSerializer& reader, std::int32_t& value, unsigned capacity, int length) {
  char text[16] = {};
  if (!reader.readString(text, capacity, length)) return false;
  value = leadingNumber(text);
  return true;
}

// Fills `text` (room for length + 1) with `length` random bytes, never zero.
void randomText(RandomGenerator& random, char* text, int length) {
  random.randomString(text, length);
  text[length] = '\0';
}

}  // namespace

// ---- MessageSerializer ----

MessageSerializer::MessageSerializer(char* buffer, bool writing, unsigned capacity)
    : m_buffer(reinterpret_cast<unsigned char*>(buffer)), m_position(4), m_capacity(capacity), m_writing(writing) {
  // writeBytes adds to the number it finds in the length word, so the word needs its starting
  // value before the first field.
  if (writing && m_buffer != nullptr && capacity >= 4) coding::put_be32(m_buffer, 4);
}

// The const_cast only lets both constructors share one member; with m_writing false, writeBytes
// refuses before it touches the buffer.
MessageSerializer::MessageSerializer(const char* buffer, unsigned capacity)
    : m_buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(buffer))),
      m_position(4),
      m_capacity(capacity),
      m_writing(false) {}

unsigned MessageSerializer::getLength() const { return m_buffer == nullptr ? 0 : coding::get_be32(m_buffer); }

// The length word comes from the frame itself and may claim too much: 600 with a capacity of 500
// gives 500.
std::uint64_t MessageSerializer::readLimit() const {
  const std::uint64_t length = getLength();
  return length < m_capacity ? length : m_capacity;
}

bool MessageSerializer::writeBytes(const void* data, unsigned length) {
  if (!m_writing || m_buffer == nullptr) return false;
  // A refusal comes before any change, so the position and the length word still describe the
  // fields already written.
  if (static_cast<std::uint64_t>(m_position) + length > m_capacity) return false;
  if (length > 0) std::memcpy(m_buffer + m_position, data, length);
  m_position += length;
  // Keeps the length word equal to m_position after each write, so the frame is complete whenever
  // the caller stops.
  coding::put_be32(m_buffer, getLength() + length);
  return true;
}

bool MessageSerializer::writeNumber(std::uint32_t value) {
  unsigned char word[4];
  coding::put_be32(word, value);
  return writeBytes(word, 4);
}

bool MessageSerializer::writeString(const char* text, int length) {
  if (!m_writing || m_buffer == nullptr) return false;
  if (length < 0) {
    const unsigned n = text == nullptr ? 0 : static_cast<unsigned>(std::strlen(text));
    // Count and text are checked together; otherwise a text that does not fit would leave its
    // count behind in the frame.
    if (static_cast<std::uint64_t>(m_position) + 4 + n > m_capacity) return false;
    return writeNumber(n) && writeBytes(text, n);
  }
  const unsigned n = static_cast<unsigned>(length);
  if (static_cast<std::uint64_t>(m_position) + n > m_capacity) return false;
  // A shorter source is zero-filled, a longer one cut.
  std::string field = text == nullptr ? std::string() : std::string(text).substr(0, n);
  field.resize(n, '\0');
  return writeBytes(field.data(), n);
}

bool MessageSerializer::readString(char* destination, unsigned capacity, int length) {
  if (destination == nullptr || m_writing || m_buffer == nullptr) return false;
  // This refusal leaves the destination untouched. A length equal to the capacity passes here but
  // fails below, where the terminator needs one more byte.
  if (length >= 0 && static_cast<unsigned>(length) > capacity) return false;
  if (capacity == 0) return false;
  // Cleared whole: a refused field leaves nothing of an earlier message behind.
  std::memset(destination, 0, capacity);
  std::uint64_t start = m_position, n;
  if (length < 0) {
    if (start + 4 > readLimit()) return false;
    n = coding::get_be32(m_buffer + start);
    start += 4;
  } else {
    n = static_cast<unsigned>(length);
  }
  // 64-bit sums: a count of 0xFFFFFFFF must not wrap to fit.
  if (n + 1 > capacity || start + n > readLimit()) return false;
  // The copy stops at a zero byte and fills the rest with zeros, so a padded "ab" reads back as
  // "ab", while the position still moves over the full n bytes.
  std::strncpy(destination, reinterpret_cast<const char*>(m_buffer + start), static_cast<std::size_t>(n));
  destination[n] = '\0';
  // The position moves only on success, so after a refused field the next read starts at that same
  // field.
  m_position = static_cast<unsigned>(start + n);
  return true;
}

bool MessageSerializer::readNumber(std::uint32_t& value) {
  if (m_writing || m_buffer == nullptr || static_cast<std::uint64_t>(m_position) + 4 > readLimit()) return false;
  value = coding::get_be32(m_buffer + m_position);
  m_position += 4;
  return true;
}

bool MessageSerializer::readString(std::string& text) {
  std::uint32_t n = 0;
  // readNumber moves past the count, so the position is put back when the text behind it does not
  // fit; `text` then keeps its old value.
  const unsigned start = m_position;
  if (!readNumber(n) || static_cast<std::uint64_t>(m_position) + n > readLimit()) {
    m_position = start;
    return false;
  }
  text.assign(reinterpret_cast<const char*>(m_buffer + m_position), n);
  m_position += n;
  return true;
}

// ---- SecretKey ----

SecretKey::SecretKey(const char* source) {
  copyText(m_source, sizeof m_source, source);
  std::string constant;
  sys_getconfigstr("HandshakeKeyConstant", constant, kBuiltInKeyConstant);
  // A setting of another length would shift the characters appended below, so it is replaced as a
  // whole.
  if (constant.size() != sizeof kBuiltInKeyConstant - 1) {
    log_show(42, 4099, "The setting HandshakeKeyConstant does not hold 20 characters; the built-in key constant is used");
    constant = kBuiltInKeyConstant;
  }
  std::string key = constant;
  // Skips the first eight characters and takes up to twelve, so the key has 20 to 32 characters. A
  // source of eight characters or fewer adds nothing.
  if (std::strlen(m_source) > 8) key.append(m_source + 8, std::min<std::size_t>(std::strlen(m_source + 8), 12));
  copyText(m_key, sizeof m_key, key.c_str());
}

// ---- Message1 ----

Message1::Message1(const boost::shared_ptr<HSContext>& context) : DataBlock(context) {}

// A null or empty version keeps the current contents. All 30 characters are made random here;
// serialize then overwrites the first seven and the last, leaving 22 random ones.
void Message1::initialize(const char* versionText) {
  if (versionText == nullptr || *versionText == '\0') return;
  copyText(m_versionText, sizeof m_versionText, versionText);
  RandomGenerator random;
  randomText(random, m_agentText, 30);
}

unsigned Message1::serialize(char* buffer) {
  // D.DD.DDDD without its dots.
  static const int kDigitPlaces[7] = {0, 2, 3, 5, 6, 7, 8};
  // Needs a version text of nine characters: "6.01.1234" gives "6011234".
  for (int i = 0; i < 7; ++i) m_agentText[i] = m_versionText[kDigitPlaces[i]];
  m_agentText[29] = static_cast<char>(m_flag & 0xFF);
  MessageSerializer writer(buffer, true, getMaxBufferLength());
  return writer.writeString(m_agentText) ? writer.getLength() : kFailed;
}

bool Message1::deserialize(const char* buffer) {
  MessageSerializer reader(buffer, getMaxBufferLength());
  const bool read = reader.readString(m_agentText, sizeof m_agentText);
  // A capacity of 8 keeps the seven digits and the terminator, so the version comes back without
  // dots.
  copyText(m_versionText, 8, m_agentText);
  // A text shorter than 30 bytes gives flag 0, because readString cleared the array first.
  m_flag = static_cast<unsigned char>(m_agentText[29]);
  return read;
}

int Message1::getFirstMessageRPCVersion(const char* message) {
  char agentText[31];
  MessageSerializer reader(message);
  if (!reader.readString(agentText, sizeof agentText)) return 0;
  // Cuts off the random bytes behind the version, which could be digits and would enlarge the
  // number. "5201000" then gives 0 and "6011234" gives 6000.
  agentText[7] = '\0';
  return leadingNumber(agentText) < 6000000 ? 0 : 6000;
}

// ---- Messages of one text (2 and 5) ----

template <unsigned Capacity>
void OneTextMessage<Capacity>::initialize(const char* text) {
  if (getContext() && text != nullptr) copyText(m_text, sizeof m_text, text);
}

template <unsigned Capacity>
unsigned OneTextMessage<Capacity>::serialize(char* buffer) {
  MessageSerializer writer(buffer, true, getMaxBufferLength());
  return writer.writeString(m_text) ? writer.getLength() : kFailed;
}

template <unsigned Capacity>
bool OneTextMessage<Capacity>::deserialize(const char* buffer) {
  MessageSerializer reader(buffer, getMaxBufferLength());
  return reader.readString(m_text, sizeof m_text);
}

// The member templates are defined in this source file, so each capacity used elsewhere must be
// instantiated here or linking fails.
template class OneTextMessage<51>;
template class OneTextMessage<31>;

// ---- Message3 ----

void Message3::initialize(const char* agentVersion, const char* secondText, const char* accountName,
                          const char* userName, std::int32_t proposedNumber) {
  if (!getContext()) return;
  copyText(m_agentVersion, sizeof m_agentVersion, agentVersion);
  copyText(m_secondText, sizeof m_secondText, secondText);
  copyText(m_accountName, sizeof m_accountName, accountName);
  copyText(m_userName, sizeof m_userName, userName);
  // The password field always gets this fixed text from initialize, never the user's password.
  copyText(m_password, sizeof m_password, "********");
  m_proposedNumber = proposedNumber;
  m_fillerNumber = 60000;
  RandomGenerator random;
  // The upper bound of 30 is tied to m_filler, which holds 31 bytes with the terminator.
  randomText(random, m_filler, random.randomInt(10, 30));
  m_fillerNumber = random.randomInt(60000, 120000);
}

unsigned Message3::serialize(char* buffer) {
  MessageSerializer writer(buffer, true, getMaxBufferLength());
  // The chain stops at the first refused field. With every text at full length the frame takes 326
  // bytes, which fits the 500-byte buffer.
  const bool written = writer.writeString(m_agentVersion) && writer.writeString(m_secondText) &&
                       writer.writeString(m_accountName) && writer.writeString(m_userName) &&
                       writer.writeString(m_password) && writer.writeString(m_filler) &&
                       writer.writeString(numberText(m_fillerNumber).c_str(), 4) &&
                       writer.writeString(numberText(m_proposedNumber).c_str());
  return written ? writer.getLength() : kFailed;
}

bool Message3::deserialize(const char* buffer) {
  MessageSerializer reader(buffer, getMaxBufferLength());
  char* const texts[6] = {m_agentVersion, m_secondText, m_accountName, m_userName, m_password, m_filler};
  // These repeat the array sizes from the class, which the pointers no longer carry; change both
  // together.
  const unsigned capacities[6] = {51, 51, 51, 51, 51, 31};
  for (int i = 0; i < 6; ++i) {
    if (!reader.readString(texts[i], capacities[i])) {
      // Texts read before the bad one are emptied too, so no half-read identity remains. The two
      // numbers keep their earlier values.
      for (int j = 0; j < 6; ++j) std::memset(texts[j], 0, capacities[j]);
      return false;
    }
  }
  if (!readNumberField(reader, m_fillerNumber, 5, 4)) m_fillerNumber = 120000;
  // Stays 1 for an agent at or below 4.5, whereas a newer agent whose number is unreadable gets 0.
  m_proposedNumber = 1;
  // Only agents above 4.5 send a proposed number.
  if (Version("4.5", false).Compare(Version(m_agentVersion, false)) < 0) {
    // A capacity of 10 admits at most nine digits, which fit a 32-bit integer.
    if (!readNumberField(reader, m_proposedNumber, 10, -1)) m_proposedNumber = 0;
  }
  return true;
}

// ---- Message4 ----

void Message4::initialize() {
  if (!getContext()) return;
  m_fillerNumber = 60000;
  RandomGenerator random;
  randomText(random, m_challenge, random.randomInt(10, 30));
  // Fills m_nextKey completely: 50 characters and the terminator in 51 bytes.
  randomText(random, m_nextKey, 50);
  m_fillerNumber = random.randomInt(60000, 120000);
}

unsigned Message4::serialize(char* buffer) {
  MessageSerializer writer(buffer, true, getMaxBufferLength());
  const bool written = writer.writeString(m_challenge) && writer.writeString(m_nextKey) &&
                       writer.writeString(numberText(m_fillerNumber).c_str(), 4);
  return written ? writer.getLength() : kFailed;
}

bool Message4::deserialize(const char* buffer) {
  MessageSerializer reader(buffer, getMaxBufferLength());
  // A failure at the second text leaves the new challenge in place, so callers must go by the
  // result and not by the members.
  if (!reader.readString(m_challenge, sizeof m_challenge) || !reader.readString(m_nextKey, sizeof m_nextKey))
    return false;
  if (!readNumberField(reader, m_fillerNumber, 5, 4)) {
    m_fillerNumber = 120000;
    return false;
  }
  return true;
}

// ---- Message6 ----

void Message6::initialize(std::int32_t acceptedNumber, const char* text) {
  if (!getContext()) return;
  m_acceptedNumber = acceptedNumber;
  copyText(m_text, sizeof m_text, text);
}

unsigned Message6::serialize(char* buffer) {
  MessageSerializer writer(buffer, true, getMaxBufferLength());
  // The fixed field keeps only the first four digits, so 1 goes as "0001" but 60000 as "6000".
  const bool written = writer.writeString(m_text) && writer.writeString(numberText(m_acceptedNumber).c_str(), 4);
  return written ? writer.getLength() : kFailed;
}

bool Message6::deserialize(const char* buffer) {
  MessageSerializer reader(buffer, getMaxBufferLength());
  if (!reader.readString(m_text, sizeof m_text)) return false;
  // Clearing the number keeps one from an earlier message from passing as accepted; an unreadable
  // text returns before this and leaves the number as it was.
  if (!readNumberField(reader, m_acceptedNumber, 5, 4)) {
    m_acceptedNumber = 0;
    return false;
  }
  return true;
}

}  // namespace Handshake
