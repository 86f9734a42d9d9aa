// Placeholder until masking lands: writes pass straight through.
#include "app/redacting_writer.h"

namespace quillsafe::app {

struct redactingWriter::State {
  OutputSink out;
};

redactingWriter::redactingWriter(OutputSink out, const std::vector<std::string>& /*values*/)
    : state_(std::make_unique<State>(State{std::move(out)})) {}
redactingWriter::~redactingWriter() = default;
redactingWriter::redactingWriter(redactingWriter&&) noexcept = default;
redactingWriter& redactingWriter::operator=(redactingWriter&&) noexcept = default;

Error redactingWriter::Write(std::string_view bytes) {
  return state_->out(bytes);
}
Error redactingWriter::Flush() {
  return {};
}
std::size_t redactingWriter::Held() const {
  return 0;
}

std::vector<std::string> redactionValues(const std::map<std::string, std::string>& /*injected*/) {
  return {};
}

}  // namespace quillsafe::app
