#pragma once

namespace kestrova::testing {

// A TCP socket bound to 127.0.0.1 on a port the system picks; `port` receives that port. With
// `listening` the socket also accepts connections (a server); without it nothing ever answers a
// connection to the port (it is refused). Throws when the system refuses the socket.
int BindLoopback(int& port, bool listening);

}  // namespace kestrova::testing
