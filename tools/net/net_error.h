// A network stream that cannot go on (a server that cannot bind, a client refused, another
// major version of the wire format): one line that says what happened, for the user.
#pragma once

#include <stdexcept>

namespace orvex::net {

class NetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvex::net
