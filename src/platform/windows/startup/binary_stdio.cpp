// Compiled into every Windows executable (an interface source of the platform library): standard input,
// output and error switch to binary mode before main runs, so that a line ends in a line feed alone, as on
// Linux and as the programs' readers expect (coding assistants reading hook answers, the supervisor reading
// its child's announcements, log collectors). The C runtime's own switch for this (binmode.o) reaches only
// files opened later, not the standard streams.
#include <fcntl.h>
#include <io.h>

namespace {

[[gnu::constructor]] void BinaryStandardStreams() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

}  // namespace
