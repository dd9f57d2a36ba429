// Term building, accessors and debug text. Pure apart from a term's own bytes.
#include "quarnel/src/schema/term.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "quarnel/common/json_path_writer.h"
#include "quarnel/src/schema/schema.h"
#include "src/util/coding.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// Only the pointer type changes, so the view borrows the bytes and nothing is checked. as_str and
// as_facet test for UTF-8 afterwards; as_json hands its path out unchecked.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_byte_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The length of the valid UTF-8 sequence at the front of `text`, or 0 when none starts there.
std::size_t utf8_sequence_len(std::string_view text) {
  // The cast matters because char may be signed: 0xC3 would then read as a negative number and
  // pass the `< 0x80` test below. `text` must not be empty, since byte 0 is read straight away.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned char min_second = 0x80, max_second = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) min_second = 0xA0;  // no overlong forms
    if (lead == 0xED) max_second = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    // A second byte below 0x90 would encode a code point under U+10000, which has a shorter form.
    if (lead == 0xF0) min_second = 0x90;
    if (lead == 0xF4) max_second = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Checked before byte(1) is read, so a sequence cut off at the end of the text counts as
  // invalid.
  if (text.size() < len) return 0;
  if (byte(1) < min_second || byte(1) > max_second) return 0;
  // The second byte was tested against its narrowed range above; the remaining ones only need to
  // be continuation bytes.
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return len;
}

// Every byte that starts no valid sequence becomes U+FFFD, so the result is always UTF-8.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t len = utf8_sequence_len(text);
    // An invalid byte is skipped alone and the scan resumes at the next one, so the cut-off pair
    // E2 82 gives two replacement characters.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    }
  }
  return out;
}

// Shortest round-trip digits; integral values keep ".0".
std::string f64_debug(double value) {
  // Handled before formatting so that the sign of a NaN is dropped and the spelling is fixed.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // Only a text of digits and minus signs gets the suffix: "1" becomes "1.0" and "-0" becomes
  // "-0.0", while "0.1" and "1e+300" stay as they are.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); })) {
    text += ".0";
  }
  return text;
}

std::string bytes_debug(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ", ";
    // std::to_string widens the byte to an int, so 1 prints as "1" and not as a control character.
    text += std::to_string(bytes[i]);
  }
  text += ']';
  return text;
}

std::string value_debug(const ValueBytes& value) {
  // Reached for a Json value that has a path but no nested value yet; the text then ends after
  // "path=a, ".
  if (value.as_serialized().empty()) return "";
  const std::uint8_t code = value.typ_code();
  // Uses type_from_code instead of typ(), which would throw, so that an unknown code can still be
  // printed with its number.
  const std::optional<Type> type = type_from_code(code);
  if (!type) return fmt::format("type=Unknown({}), ", code);
  std::string text = fmt::format("type={}, ", type_name(*type));
  // Each accessor may return none, for instance a U64 with a three-byte payload. The text then
  // stops after "type=U64, " instead of failing.
  switch (*type) {
    case Type::kStr:
      if (auto s = value.as_str()) text += debug_str(*s);
      break;
    case Type::kU64:
      if (auto v = value.as_u64()) text += std::to_string(*v);
      break;
    case Type::kI64:
      if (auto v = value.as_i64()) text += std::to_string(*v);
      break;
    case Type::kF64:
      if (auto v = value.as_f64()) text += f64_debug(*v);
      break;
    case Type::kBool:
      if (auto v = value.as_bool()) text += *v ? "true" : "false";
      break;
    case Type::kDate:
      if (auto v = value.as_date()) text += v->debug();
      break;
    case Type::kFacet:
      if (auto f = value.as_facet()) text += Facet::from_encoded(std::string(*f)).debug();
      break;
    case Type::kBytes:
      text += bytes_debug(value.raw_value_bytes_payload());
      break;
    case Type::kIpAddr:
      if (auto a = value.as_ip_addr()) text += a->to_string();
      break;
    case Type::kJson:
      if (auto json = value.as_json()) {
        // as_json does not validate the path, so it is repaired first. The segment separator is a
        // single ASCII byte that survives the repair and can be replaced afterwards.
        std::string path = utf8_lossy(json->first);
        std::replace(path.begin(), path.end(), kJsonPathSegmentSep, '.');
        text += fmt::format("path={}, ", path);
        // The nested value starts after a type code, a path and a 0x00, so it is shorter each time
        // and the recursion ends.
        text += value_debug(json->second);
      }
      break;
  }
  return text;
}

}  // namespace

// Copies the type code along with the payload, so the result stays valid after the viewed term is
// changed or destroyed.
OwnedValueBytes ValueBytes::to_owned() const {
  return OwnedValueBytes(std::vector<std::uint8_t>(bytes_.begin(), bytes_.end()));
}

Type ValueBytes::typ() const {
  const std::optional<Type> type = type_from_code(typ_code());
  VX_INVARIANT(type.has_value(), kInvalidTypeCodeText);
  return *type;
}

std::optional<std::string_view> ValueBytes::as_str() const {
  if (typ_code() != type_code(Type::kStr)) return std::nullopt;
  const std::string_view text = as_chars(payload());
  // The whole payload is scanned on each call, so keep the result when it is needed more than
  // once. The returned view borrows the term's bytes.
  if (!vorbix::util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string_view> ValueBytes::as_facet() const {
  if (typ_code() != type_code(Type::kFacet)) return std::nullopt;
  const std::string_view text = as_chars(payload());
  if (!vorbix::util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::span<const std::uint8_t>> ValueBytes::as_bytes() const {
  if (typ_code() != type_code(Type::kBytes)) return std::nullopt;
  return payload();
}

std::optional<Ipv6Addr> ValueBytes::as_ip_addr() const {
  // The length is tested before the copy because std::copy writes as many octets as the payload
  // holds.
  if (typ_code() != type_code(Type::kIpAddr) || payload().size() != 16) return std::nullopt;
  Ipv6Addr addr;
  std::copy(payload().begin(), payload().end(), addr.octets.begin());
  return addr;
}

std::optional<std::pair<std::string_view, ValueBytes>> ValueBytes::as_json() const {
  if (typ_code() != type_code(Type::kJson)) return std::nullopt;
  const std::span<const std::uint8_t> rest = payload();
  // The first 0x00 ends the path. Later zero bytes belong to the nested value, whose 8-byte images
  // often contain them.
  const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  if (end == rest.end()) return std::nullopt;
  const auto path_len = static_cast<std::size_t>(end - rest.begin());
  // The + 1 skips the 0x00. When that is the last byte, the nested view is empty but the result is
  // still a pair: payload "a\0" gives path "a" and no value bytes.
  return std::pair{as_chars(rest.first(path_len)), ValueBytes(rest.subspan(path_len + 1))};
}

std::optional<ValueBytes> ValueBytes::as_json_value_bytes() const {
  auto json = as_json();
  if (!json) return std::nullopt;
  return json->second;
}

std::optional<Type> ValueBytes::json_path_type() const {
  auto nested = as_json_value_bytes();
  if (!nested || nested->bytes_.empty()) return std::nullopt;
  return type_from_code(nested->typ_code());
}

std::string ValueBytes::debug() const { return value_debug(*this); }

Field TermView::field() const {
  VX_INVARIANT(bytes_.size() >= 4, "a term has a field number");
  // Each byte is widened to 32 bits before shifting, because a plain byte would be promoted to int
  // and 0x80 << 24 does not fit there. Bytes 0, 0, 1, 0 give field 256.
  return Field((std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
               (std::uint32_t{bytes_[2]} << 8) | std::uint32_t{bytes_[3]});
}

void Term::write_header(Field field, Type type) {
  const std::uint32_t id = field.field_id();
  // The high byte comes first so that comparing bytes orders terms by field number: 256 is 00 00
  // 01 00 and sorts after 1, which is 00 00 00 01. The five header bytes must already exist, as
  // they are assigned by index.
  data_[0] = static_cast<std::uint8_t>(id >> 24);
  data_[1] = static_cast<std::uint8_t>(id >> 16);
  data_[2] = static_cast<std::uint8_t>(id >> 8);
  data_[3] = static_cast<std::uint8_t>(id);
  data_[4] = type_code(type);
}

Term Term::with_capacity(std::size_t n) {
  Term term;
  term.data_.assign(kTermHeaderLen, 0);
  term.data_.reserve(kTermHeaderLen + n);
  return term;
}

Term Term::with_type_and_field(Type type, Field field) {
  // Eight bytes is the size of a fast value's image, so appending one needs no further allocation.
  Term term = with_capacity(8);
  term.write_header(field, type);
  return term;
}

Term Term::with_bytes_and_field_and_payload(Type type, Field field,
                                            std::span<const std::uint8_t> bytes) {
  Term term;
  // Reserving the full size first lets the header and payload share one allocation. The resize
  // then creates the bytes that write_header assigns.
  term.data_.reserve(kTermHeaderLen + bytes.size());
  term.data_.resize(kTermHeaderLen);
  term.write_header(field, type);
  term.data_.insert(term.data_.end(), bytes.begin(), bytes.end());
  return term;
}

Term Term::from_field_text(Field field, std::string_view text) {
  return with_bytes_and_field_and_payload(Type::kStr, field, as_byte_span(text));
}

Term Term::from_field_bytes(Field field, std::span<const std::uint8_t> bytes) {
  return with_bytes_and_field_and_payload(Type::kBytes, field, bytes);
}

Term Term::from_facet(Field field, const Facet& facet) {
  // Stores the encoded form, which is what as_facet returns and value_debug passes to
  // Facet::from_encoded.
  return with_bytes_and_field_and_payload(Type::kFacet, field, as_byte_span(facet.encoded_str()));
}

Term Term::from_field_ip_addr(Field field, const Ipv6Addr& addr) {
  return with_bytes_and_field_and_payload(Type::kIpAddr, field, addr.octets);
}

Term Term::from_field_json_path(Field field, std::string_view path_text, bool expand_dots) {
  JsonPathWriter writer = JsonPathWriter::with_expand_dots(expand_dots);
  for (const std::string& segment : split_json_path(path_text)) writer.push(segment);
  // The end mark must be in place before the bytes are copied, since as_json needs a 0x00 to split
  // path from value. "a.b" becomes 61 01 62 00.
  writer.set_end();
  Term term = with_type_and_field(Type::kJson, field);
  // append_path would not work here: the writer's text already holds the end mark, which
  // append_path rejects.
  term.append_bytes(writer.as_str());
  return term;
}

// Existing value bytes stay, so a used buffer needs one of the clear methods instead.
void Term::set_field_and_type(Field field, Type type) { write_header(field, type); }

void Term::clear_with_field_and_type(Type type, Field field) {
  // Shrinking a vector keeps its capacity, which is what makes reusing one term cheap.
  data_.resize(kTermHeaderLen);
  write_header(field, type);
}

void Term::clear_with_type(Type type) {
  data_.resize(kTermHeaderLen);
  // The four field bytes are kept, for the next value of the same field.
  data_[4] = type_code(type);
}

void Term::truncate_value_bytes(std::size_t n) {
  // Without the min, resize would pad a shorter term with zero bytes. For "hello" and n = 2 the
  // size goes from 10 to min(10, 7) = 7. On a Json term, n may cover the path and its end mark to
  // keep both for the next value.
  data_.resize(std::min(data_.size(), kTermHeaderLen + n));
}

void Term::set_bytes(std::span<const std::uint8_t> bytes) {
  data_.resize(kTermHeaderLen);
  append_bytes(bytes);
}

void Term::set_ip_addr(const Ipv6Addr& addr) { set_bytes(addr.octets); }

void Term::append_bytes(std::span<const std::uint8_t> bytes) {
  // `bytes` must not point into this same term, because vector::insert does not allow a range from
  // its own elements.
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void Term::append_type_and_str(std::string_view text) {
  // This is the nested type code and goes among the value bytes; the one in the header stays Json.
  data_.push_back(type_code(Type::kStr));
  append_bytes(text);
}

void Term::append_path(std::string_view path) {
  // Tested before anything is appended, so a throw leaves the term unchanged. A stored "a\0b"
  // would later be read as path "a" with 'b' as the nested type code.
  VX_INVARIANT(path.find(kJsonEndOfPath) == std::string_view::npos,
               "a JSON path must not contain the byte 0x00");
  append_bytes(path);
  data_.push_back(static_cast<std::uint8_t>(kJsonEndOfPath));
}

Field Term::field() const { return TermView(data_).field(); }

Type Term::typ() const { return value().typ(); }

std::optional<std::string_view> Term::get_json_path() const {
  if (data_[4] != type_code(Type::kJson)) return std::nullopt;
  const std::string_view rest = as_chars(serialized_value_bytes());
  // Without an end mark, find returns npos and substr takes everything that is left.
  return rest.substr(0, rest.find(kJsonEndOfPath));
}

std::string Term::get_full_path(const Schema& schema) const {
  std::string path = schema.get_field_name(field());
  if (auto json_path = get_json_path()) {
    path += '.';
    path += *json_path;
  }
  return path;
}

std::string Term::debug() const {
  return fmt::format("Term(field={}, {})", field().field_id(), value_debug(value()));
}

std::strong_ordering operator<=>(const Term& a, const Term& b) {
  const std::size_t common = std::min(a.data_.size(), b.data_.size());
  // memcmp compares unsigned bytes, so 0x80 sorts after 0x7F, as the number images and UTF-8 text
  // require.
  const int c = std::memcmp(a.data_.data(), b.data_.data(), common);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  // The shared prefix is equal, so the shorter term comes first: "a" before "ab".
  return a.data_.size() <=> b.data_.size();
}

}  // namespace quarnel
