/*
 * Draws the state of the server as a small block of text that is rewritten in place. Update turns
 * the figures into one line per source and one for the server, and remembers how many it drew so
 * that the next call can move back up over them. Other output between two draws would make that
 * count wrong; Finish drops the count, so that later text goes below the block.
 */
#include "serve_progress.h"

#include <unistd.h>

#include "number_text.h"

namespace orvex::tool {

namespace {

// Zero takes the plural: "0 sets", but "1 set".
std::string Count(std::uint64_t count, const char* one, const char* many) {
  return GroupedText(static_cast<std::int64_t>(count)) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string SourceLine(const net::SourceFigures& source) {
  std::string line = source.source + "  " + Count(source.sets, "set", "sets") + (source.streaming ? "" : " (ended)") +
                     "  " + Count(static_cast<std::uint64_t>(source.recorders), "recorder", "recorders") + ", " +
                     Count(static_cast<std::uint64_t>(source.viewers), "viewer", "viewers") + "  ";
  if (source.hostLost == 0 && source.deviceDropped == 0) return line + "no loss";
  return line + "host: " + GroupedText(static_cast<std::int64_t>(source.hostLost)) + " sets lost, device: " +
         GroupedText(static_cast<std::int64_t>(source.deviceDropped)) + " dropped (estimated)";
}

std::string ServerLine(const net::ServerFigures& figures) {
  return Count(static_cast<std::uint64_t>(figures.subscribers), "subscriber", "subscribers") + ", " +
         Count(figures.refused, "refused", "refused") + ", " + Count(figures.badRequests, "bad request", "bad requests") +
         ", " + Count(figures.repairsAnswered, "repair answered", "repairs answered");
}

void ServeProgress::Update(const net::ServerFigures& figures) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw, and the first after Finish, is not held back.
  if (drawnLines_ > 0 && now - lastDraw_ < std::chrono::milliseconds(250)) return;
  lastDraw_ = now;
  std::string text;
  // The cursor rests below the block, so two sources and the server line take three moves up.
  for (int i = 0; i < drawnLines_; ++i) text += "\033[F";  // back to the first line drawn
  std::vector<std::string> lines;
  for (const net::SourceFigures& source : figures.sources) lines.push_back(SourceLine(source));
  lines.push_back(ServerLine(figures));
  for (const std::string& line : lines) text += "\r\033[K" + line + "\n";
  drawnLines_ = static_cast<int>(lines.size());
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

void ServeProgress::Finish() { drawnLines_ = 0; }

}  // namespace orvex::tool
