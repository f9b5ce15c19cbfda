// The shell lines with which a fake host tool records the file it reads from
// standard input and still hands that input on, unchanged and of the same
// kind, to the rest of the fake: a fake answers as the real tool would only
// when it sees what the real tool would read.
#pragma once
#include <string>

namespace testing_support {

// For a call that reads standard input as a file ("wg addconf wg0
// /dev/stdin", "ip -4 -force -batch -"): each input line appended to the
// record (a shell word, "$REC"), indented by two spaces; then the input is
// given back as standard input: a pipe stays an anonymous pipe, any other
// input becomes the recorded copy itself. wg, for one, tells them apart: it
// refuses an empty pipe as a key file and reads an empty file as no key. (A
// FIFO would not do: wg opens /dev/stdin anew, which on a FIFO waits for a
// writer that has gone.) The pipe is fed from the copy and taken over from a
// helper that holds its reading end until this shell has it. scratch: a path
// prefix for the copy, unique per call.
inline std::string RecordInputTo(const std::string& record, const std::string& scratch) {
  return "case \" $* \" in *' /dev/stdin '*|*' -batch - '*)\n"
         "  in=\"" + scratch + "\"; cat > \"$in\"; sed 's/^/  /' \"$in\" >> " + record + "\n"
         "  if [ -p /dev/stdin ]; then\n"
         "    exec 4< \"$in\"\n"
         "    cat <&4 2>/dev/null | { : > \"$in.held\"; exec sleep 60; } >/dev/null 2>&1 &\n"
         "    held=$!\n"
         "    exec 4<&-\n"
         "    while [ ! -e \"$in.held\" ]; do sleep 0.01; done\n"
         "    exec < \"/proc/$held/fd/0\"\n"
         "    kill \"$held\"; rm -f \"$in.held\"\n"
         "  else\n"
         "    exec < \"$in\"\n"
         "  fi\n"
         "  rm -f \"$in\";;\n"
         "esac\n";
}

}  // namespace testing_support
