/*
 * Maps each ratchet failure to a protocol error kind, prefixing its detail. MAC failures, replays
 * and bad parameters keep their own kinds; every other failure becomes InvalidMessage.
 */
#include "protocol/pq/error.h"

namespace tessarin::protocol::pq {

Error Failure::to_error() const {
  switch (kind) {
    case FailureKind::MacVerifyFailed:
      return {ErrorKind::BadMac, "post-quantum ratchet: " + detail};
    case FailureKind::KeyAlreadyRequested:
      return {ErrorKind::DuplicateMessage, "post-quantum ratchet: " + detail};
    case FailureKind::InvalidParams:
      return {ErrorKind::InvalidArgument, "post-quantum ratchet: " + detail};
    default:
      return {ErrorKind::InvalidMessage, "post-quantum ratchet: " + detail};
  }
}

}  // namespace tessarin::protocol::pq
