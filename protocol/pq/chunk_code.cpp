#include "protocol/pq/chunk_code.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <numeric>

#include "protocol/pq/gf16.h"
#include "protocol/protobuf.h"

namespace tessarin::protocol::chunk_code {
namespace {

// PolynomialEncoder and PolynomialDecoder field numbers.
constexpr std::uint32_t kEncoderIndexField = 1;
constexpr std::uint32_t kEncoderPointsField = 2;
constexpr std::uint32_t kEncoderPolynomialsField = 3;
constexpr std::uint32_t kDecoderValuesNeededField = 1;
constexpr std::uint32_t kDecoderLaneCountField = 2;
constexpr std::uint32_t kDecoderPointsField = 3;
constexpr std::uint32_t kDecoderCompleteField = 4;

using Coefficients = std::vector<std::uint16_t>;  // lowest degree first

// The Lagrange basis for distinct x values: basis[i] is the polynomial of
// degree < n that takes 1 at xs[i] and 0 at every other x, that is the
// product over j != i of (x - x_j) / (x_i - x_j). In GF(2^16) subtraction is
// addition. Lanes that share their x values share one basis.
using Basis = std::vector<Coefficients>;

Basis lagrange_basis(const std::vector<std::uint16_t>& xs) {
  const std::size_t n = xs.size();
  Basis basis;
  if (n == 0) return basis;

  // The product of (x - x_j) over all points, degree n.
  Coefficients all(n + 1, 0);
  all[0] = 1;
  for (std::size_t j = 0; j < n; ++j) {
    const gf16::Scaler times_xj(xs[j]);
    for (std::size_t k = j + 1; k > 0; --k) all[k] = all[k - 1] ^ times_xj(all[k]);
    all[0] = times_xj(all[0]);
  }

  basis.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Divide out (x - x_i), then scale so the result takes 1 at x_i.
    const gf16::Scaler times_xi(xs[i]);
    Coefficients quotient(n, 0);
    quotient[n - 1] = all[n];
    for (std::size_t k = n - 1; k > 0; --k) quotient[k - 1] = all[k] ^ times_xi(quotient[k]);
    std::uint16_t at_xi = 0;
    for (std::size_t k = n; k > 0; --k) at_xi = times_xi(at_xi) ^ quotient[k - 1];
    const gf16::Scaler normalize(gf16::divide(1, at_xi));
    for (auto& coefficient : quotient) coefficient = normalize(coefficient);
    basis.push_back(std::move(quotient));
  }
  return basis;
}

// The Lagrange basis through x = 0, 1, ..., n - 1, which every encoder of a
// message with n values per lane uses: the same for every such encoder, so
// computed once per n, and kept as logarithms so that each product costs one
// table look-up.
class ConsecutiveBasis {
 public:
  static constexpr std::uint16_t kZero = 0xffff;  // no logarithm: a zero element

  explicit ConsecutiveBasis(std::size_t n) : n_(n), logs_(n * n), weight_logs_(n) {
    std::vector<std::uint16_t> xs(n);
    std::iota(xs.begin(), xs.end(), std::uint16_t{0});
    const Basis basis = lagrange_basis(xs);
    const std::uint16_t* log = gf16::log_table();
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < n; ++k) logs_[i * n + k] = basis[i][k] == 0 ? kZero : log[basis[i][k]];
      // 1 / the product over j != i of (i - j), by logarithms.
      std::uint32_t denominator = 0;
      for (std::size_t j = 0; j < n; ++j) {
        if (j != i) denominator = (denominator + log[i ^ j]) % gf16::kGroupOrder;
      }
      weight_logs_[i] = static_cast<std::uint16_t>((gf16::kGroupOrder - denominator) % gf16::kGroupOrder);
    }
  }

  static const ConsecutiveBasis& of(std::size_t n) {
    static std::array<std::once_flag, kMaxValuesPerLane + 1> computed;
    static std::array<std::optional<ConsecutiveBasis>, kMaxValuesPerLane + 1> bases;
    std::call_once(computed[n], [n] { bases[n].emplace(n); });
    return *bases[n];
  }

  // From the values at x = 0..n-1 to the coefficients, in place.
  void interpolate(std::span<std::uint16_t> values) const {
    const std::uint16_t* power = gf16::power_table();
    const std::uint16_t* log = gf16::log_table();
    std::array<std::uint16_t, kMaxValuesPerLane> sum{};
    for (std::size_t i = 0; i < n_; ++i) {
      if (values[i] == 0) continue;
      const std::uint32_t log_y = log[values[i]];
      const std::uint16_t* row = logs_.data() + i * n_;
      for (std::size_t k = 0; k < n_; ++k) {
        if (row[k] != kZero) sum[k] ^= power[log_y + row[k]];
      }
    }
    std::copy_n(sum.begin(), n_, values.begin());
  }

  // The logarithms of L_i(x) for i < n at some x >= n, where L_i is the basis
  // polynomial: w_i * prod_j (x - j) / (x - i). The polynomial through values
  // y_i at 0..n-1 takes the sum of y_i L_i(x) at x.
  void basis_logs_at(std::uint16_t x, std::span<std::uint16_t> out) const {
    const std::uint16_t* log = gf16::log_table();
    std::uint32_t log_product = 0;
    for (std::size_t j = 0; j < n_; ++j) log_product += log[x ^ j];
    log_product %= gf16::kGroupOrder;
    for (std::size_t i = 0; i < n_; ++i) {
      const std::uint32_t sum = log_product + weight_logs_[i] + gf16::kGroupOrder - log[x ^ i];
      out[i] = static_cast<std::uint16_t>(sum % gf16::kGroupOrder);
    }
  }

 private:
  std::size_t n_;
  std::vector<std::uint16_t> logs_;         // [i * n + k]: log of basis[i][k]
  std::vector<std::uint16_t> weight_logs_;  // log of w_i
};

// The polynomial of degree < n through the points (basis[i]'s x, ys[i]).
Coefficients interpolate(const Basis& basis, std::span<const std::uint16_t> ys) {
  Coefficients result(basis.size(), 0);
  for (std::size_t i = 0; i < basis.size(); ++i) {
    const gf16::Scaler times_y(ys[i]);
    for (std::size_t k = 0; k < result.size(); ++k) result[k] ^= times_y(basis[i][k]);
  }
  return result;
}

std::uint16_t read_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

void append_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

Result<bool> check_message_size(std::size_t size) {
  // At least one chunk's worth, so that every lane holds a value: an empty
  // lane would serialize as an empty polynomial, which no reader takes.
  if (size < kChunkDataSize || size % 2 != 0 || size > kMaxMessageSize) {
    return fail(ErrorKind::InvalidArgument, "chunk code: message size must be even, " +
                                                std::to_string(kChunkDataSize) + ".." + std::to_string(kMaxMessageSize));
  }
  return true;
}

auto malformed(const char* what) { return fail(ErrorKind::InvalidMessage, std::string("chunk code: ") + what); }

}  // namespace

Result<Encoder> Encoder::encode(ByteView message) {
  if (auto ok = check_message_size(message.size()); !ok) return std::unexpected(ok.error());
  Encoder encoder;
  const std::size_t values = message.size() / 2;
  encoder.lanes_ = LaneStore<std::uint16_t, kLanes>((values + kLanes - 1) / kLanes);
  for (std::size_t i = 0; i < values; ++i) encoder.lanes_.push_back(i % kLanes, read_u16(message.data() + 2 * i));
  return encoder;
}

Chunk Encoder::next_chunk() {
  const Chunk chunk = chunk_at(static_cast<std::uint16_t>(next_index_));
  ++next_index_;
  return chunk;
}

Chunk Encoder::chunk_at(std::uint16_t index) {
  Chunk chunk;
  chunk.index = index;
  std::array<std::uint16_t, kLanes> values{};
  if (coefficients_) {
    evaluate_coefficients(index, values);
  } else {
    evaluate_values(index, values);
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    chunk.data[2 * lane] = static_cast<std::uint8_t>(values[lane] >> 8);
    chunk.data[2 * lane + 1] = static_cast<std::uint8_t>(values[lane]);
  }
  return chunk;
}

// A lane's own values where x is one of its positions, the polynomial through
// them elsewhere.
void Encoder::evaluate_values(std::uint16_t x, std::array<std::uint16_t, kLanes>& out) {
  bool within_message = true;
  for (std::size_t lane = 0; lane < kLanes; ++lane) within_message = within_message && x < lanes_.size(lane);
  if (within_message) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) out[lane] = lanes_.lane(lane)[x];
    return;
  }
  past_message_ = true;
  if (!value_logs_) {
    const std::uint16_t* log = gf16::log_table();
    auto logs = std::make_shared<std::vector<std::uint16_t>>();
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      for (const std::uint16_t value : lanes_.lane(lane)) {
        logs->push_back(value == 0 ? ConsecutiveBasis::kZero : log[value]);
      }
    }
    value_logs_ = std::move(logs);
  }
  const std::uint16_t* power = gf16::power_table();
  // Lanes differ in length by one at most; a stored encoder may differ more.
  std::array<std::uint16_t, kMaxValuesPerLane> basis_logs;
  std::size_t basis_size = SIZE_MAX;
  std::size_t at = 0;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const std::size_t n = lanes_.size(lane);
    const std::uint16_t* logs = value_logs_->data() + at;
    at += n;
    if (x < n) {
      out[lane] = lanes_.lane(lane)[x];
      continue;
    }
    if (n != basis_size) {
      ConsecutiveBasis::of(n).basis_logs_at(x, std::span(basis_logs.data(), n));
      basis_size = n;
    }
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (logs[i] != ConsecutiveBasis::kZero) sum ^= power[basis_logs[i] + logs[i]];
    }
    out[lane] = sum;
  }
}

// Each lane's polynomial at x, term by term: the logarithm of x^k is k times
// that of x, so a term costs a table look-up or two and no term waits for
// another (Horner's rule would chain them).
void Encoder::evaluate_coefficients(std::uint16_t x, std::array<std::uint16_t, kLanes>& out) const {
  if (x == 0) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const auto coefficients = lanes_.lane(lane);
      out[lane] = coefficients.empty() ? 0 : coefficients[0];
    }
    return;
  }
  const std::uint16_t* power = gf16::power_table();
  const std::uint16_t* log = gf16::log_table();
  std::array<std::uint32_t, kMaxValuesPerLane> log_x_to_the{};
  std::size_t degree_bound = 0;
  for (std::size_t lane = 0; lane < kLanes; ++lane) degree_bound = std::max(degree_bound, lanes_.size(lane));
  for (std::size_t k = 1, log_x = log[x]; k < degree_bound; ++k) {
    log_x_to_the[k] = log_x_to_the[k - 1] + log_x;
    if (log_x_to_the[k] >= gf16::kGroupOrder) log_x_to_the[k] -= gf16::kGroupOrder;
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const auto coefficients = lanes_.lane(lane);
    std::uint16_t sum = 0;
    for (std::size_t k = 0; k < coefficients.size(); ++k) {
      if (coefficients[k] != 0) sum ^= power[log[coefficients[k]] + log_x_to_the[k]];
    }
    out[lane] = sum;
  }
}

Bytes Encoder::serialize() const {
  pb::Writer out;
  if (next_index_ != 0) out.varint(kEncoderIndexField, next_index_);
  for (std::size_t l = 0; l < kLanes; ++l) {
    const auto lane = lanes_.lane(l);
    const bool as_coefficients = coefficients_ || past_message_;
    std::array<std::uint16_t, kMaxValuesPerLane> written;
    std::copy(lane.begin(), lane.end(), written.begin());
    const std::span<std::uint16_t> lane_out(written.data(), lane.size());
    if (past_message_ && !coefficients_) ConsecutiveBasis::of(lane.size()).interpolate(lane_out);
    Bytes values;
    values.reserve(2 * lane.size());
    for (std::uint16_t value : lane_out) append_u16(values, value);
    out.bytes(as_coefficients ? kEncoderPolynomialsField : kEncoderPointsField, values);
  }
  return out.take();
}

Result<Encoder> Encoder::parse(ByteView serialized) {
  std::uint64_t index = 0;
  std::vector<ByteView> points;
  std::vector<ByteView> polynomials;
  pb::Reader in(serialized);
  while (auto field = in.next()) {
    const bool is_bytes = field->type == pb::WireType::Bytes;
    if (field->number == kEncoderIndexField) {
      if (field->type != pb::WireType::Varint || field->value > UINT32_MAX) return malformed("bad encoder index");
      index = field->value;
    } else if (field->number == kEncoderPointsField || field->number == kEncoderPolynomialsField) {
      if (!is_bytes) return malformed("bad encoder lane");
      auto& lanes = field->number == kEncoderPointsField ? points : polynomials;
      if (lanes.size() == kLanes) return malformed("too many encoder lanes");
      lanes.push_back(field->bytes);
    }
  }
  if (in.failed()) return malformed("truncated encoder");
  // Exactly one of the two forms, with all 16 lanes, none of them empty: a
  // lane of values is written back as its polynomial once a chunk past the
  // message has been made, and an empty polynomial is no lane.
  const bool as_points = !points.empty();
  if (as_points == !polynomials.empty()) return malformed("encoder needs points or polynomials");
  const auto& lanes = as_points ? points : polynomials;
  if (lanes.size() != kLanes) return malformed("encoder needs 16 lanes");

  std::size_t longest = 0;
  for (const ByteView bytes : lanes) {
    if (bytes.size() % 2 != 0 || bytes.size() / 2 > kMaxValuesPerLane) return malformed("bad encoder lane size");
    if (bytes.empty()) return malformed("empty encoder lane");
    longest = std::max(longest, bytes.size() / 2);
  }
  Encoder encoder;
  encoder.next_index_ = static_cast<std::uint32_t>(index);
  encoder.coefficients_ = !as_points;
  encoder.lanes_ = LaneStore<std::uint16_t, kLanes>(longest);
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const ByteView bytes = lanes[lane];
    for (std::size_t i = 0; i < bytes.size(); i += 2) encoder.lanes_.push_back(lane, read_u16(bytes.data() + i));
  }
  return encoder;
}

Result<Decoder> Decoder::for_size(std::size_t message_size) {
  if (auto ok = check_message_size(message_size); !ok) return std::unexpected(ok.error());
  Decoder decoder;
  decoder.values_needed_ = static_cast<std::uint32_t>(message_size / 2);
  decoder.lanes_ = LaneStore<Point, kLanes>(decoder.lane_capacity());
  return decoder;
}

std::size_t Decoder::lane_capacity() const { return 2 * ((values_needed_ + kLanes - 1) / kLanes); }

std::size_t Decoder::needed_in_lane(std::size_t lane) const {
  return values_needed_ / kLanes + (lane < values_needed_ % kLanes ? 1 : 0);
}

void Decoder::add_chunk(const Chunk& chunk) {
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const auto points = lanes_.lane(lane);
    const std::size_t needed = needed_in_lane(lane);
    // A point past the message is only worth keeping while the lane is short.
    if (chunk.index >= needed && points.size() >= needed) continue;
    const Point point{chunk.index, read_u16(chunk.data.data() + 2 * lane)};
    auto at = std::lower_bound(points.begin(), points.end(), point.x,
                               [](const Point& p, std::uint16_t x) { return p.x < x; });
    if (at != points.end() && at->x == point.x) {
      lanes_.mutable_lane(lane)[static_cast<std::size_t>(at - points.begin())] = point;
    } else if (!lanes_.full(lane)) {
      // Chunks fill a lane to twice what it needs at most; only a stored
      // state can hold a full one, which has enough points already.
      lanes_.insert(lane, static_cast<std::size_t>(at - points.begin()), point);
    }
  }
}

std::optional<Bytes> Decoder::message() const {
  if (complete_) return std::nullopt;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    if (lanes_.size(lane) < needed_in_lane(lane)) return std::nullopt;
  }
  std::array<std::vector<std::uint16_t>, kLanes> values;
  // Chunks give every lane a point at the same x, so lanes mostly share their xs.
  std::vector<std::uint16_t> basis_xs;
  Basis basis;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const auto points = lanes_.lane(lane);
    const std::size_t needed = needed_in_lane(lane);
    // The message's own positions are read directly where they arrived;
    // the rest come from the polynomial through the first `needed` points.
    values[lane].resize(needed);
    std::vector<std::uint16_t> missing;
    for (std::size_t x = 0; x < needed; ++x) {
      auto at = std::lower_bound(points.begin(), points.end(), x,
                                 [](const Point& p, std::size_t want) { return p.x < want; });
      if (at != points.end() && at->x == x) {
        values[lane][x] = at->y;
      } else {
        missing.push_back(static_cast<std::uint16_t>(x));
      }
    }
    if (missing.empty()) continue;
    std::vector<std::uint16_t> xs, ys;
    for (std::size_t i = 0; i < needed; ++i) {
      xs.push_back(points[i].x);
      ys.push_back(points[i].y);
    }
    if (xs != basis_xs) {
      basis = lagrange_basis(xs);
      basis_xs = xs;
    }
    const Coefficients polynomial = interpolate(basis, ys);
    // Horner's rule at every missing x at once: independent chains side by side.
    std::vector<gf16::Scaler> times;
    for (std::uint16_t x : missing) times.emplace_back(x);
    std::vector<std::uint16_t> found(missing.size(), 0);
    for (std::size_t k = polynomial.size(); k > 0; --k) {
      for (std::size_t j = 0; j < found.size(); ++j) found[j] = times[j](found[j]) ^ polynomial[k - 1];
    }
    for (std::size_t j = 0; j < missing.size(); ++j) values[lane][missing[j]] = found[j];
  }
  Bytes message;
  message.reserve(message_size());
  for (std::size_t i = 0; i < values_needed_; ++i) append_u16(message, values[i % kLanes][i / kLanes]);
  return message;
}

Bytes Decoder::serialize() const {
  pb::Writer out;
  if (values_needed_ != 0) out.varint(kDecoderValuesNeededField, values_needed_);
  out.varint(kDecoderLaneCountField, kLanes);
  for (std::size_t l = 0; l < kLanes; ++l) {
    Bytes points;
    points.reserve(4 * lanes_.size(l));
    for (const Point& point : lanes_.lane(l)) {
      append_u16(points, point.x);
      append_u16(points, point.y);
    }
    out.bytes(kDecoderPointsField, points);
  }
  if (complete_) out.varint(kDecoderCompleteField, 1);
  return out.take();
}

Result<Decoder> Decoder::parse(ByteView serialized) {
  std::uint64_t values_needed = 0;
  bool complete = false;
  std::vector<ByteView> lanes;
  pb::Reader in(serialized);
  while (auto field = in.next()) {
    const bool is_varint = field->type == pb::WireType::Varint;
    if (field->number == kDecoderValuesNeededField || field->number == kDecoderLaneCountField ||
        field->number == kDecoderCompleteField) {
      if (!is_varint) return malformed("bad decoder field");
      if (field->number == kDecoderValuesNeededField) values_needed = field->value;
      if (field->number == kDecoderCompleteField) complete = field->value != 0;
    } else if (field->number == kDecoderPointsField) {
      if (field->type != pb::WireType::Bytes) return malformed("bad decoder lane");
      if (lanes.size() == kLanes) return malformed("too many decoder lanes");
      lanes.push_back(field->bytes);
    }
  }
  if (in.failed()) return malformed("truncated decoder");
  if (values_needed < kChunkDataSize / 2 || values_needed > kMaxMessageSize / 2) return malformed("bad decoder message size");
  if (lanes.size() != kLanes) return malformed("decoder needs 16 lanes");

  Decoder decoder;
  decoder.values_needed_ = static_cast<std::uint32_t>(values_needed);
  decoder.complete_ = complete;
  decoder.lanes_ = LaneStore<Point, kLanes>(decoder.lane_capacity());
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const ByteView bytes = lanes[lane];
    // At most twice what the lane needs, as add_chunk keeps; x strictly rising.
    if (bytes.size() % 4 != 0 || bytes.size() / 4 > 2 * decoder.needed_in_lane(lane)) {
      return malformed("bad decoder lane size");
    }
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      const Point point{read_u16(bytes.data() + i), read_u16(bytes.data() + i + 2)};
      const auto points = decoder.lanes_.lane(lane);
      if (!points.empty() && points.back().x >= point.x) return malformed("decoder points out of order");
      decoder.lanes_.push_back(lane, point);
    }
  }
  return decoder;
}

}  // namespace tessarin::protocol::chunk_code
