// The texts that label findings when a suppress command lets the user pick one from a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillsafe::review {

// joinPromptParts collapses each part's runs of white space to one space, drops empty parts
// and joins the rest with single spaces.
std::string joinPromptParts(const std::vector<std::string>& parts);

// truncatePromptText trims text and, when it has more than limit code points, keeps the first
// limit - 3 (trimmed) and "..." (with a limit of 3 or less, just the first limit).
std::string truncatePromptText(std::string_view text, std::size_t limit);

// suppressionPromptLabel (30 code points) and suppressionPromptDescription (34): the joined
// parts, truncated.
std::string suppressionPromptLabel(const std::vector<std::string>& parts);
std::string suppressionPromptDescription(const std::vector<std::string>& parts);

// compactPromptPath shows a path in at most limit characters: the normalised path, else
// ".../" and its last element, else "..." and its last limit - 3 characters.
std::string compactPromptPath(std::string_view path, std::size_t limit = 28);

// suppressionPromptLocation is "path:line:column", "path:line" or the path (compacted); empty
// without a path.
std::string suppressionPromptLocation(std::string_view path, std::int64_t line,
                                      std::int64_t column);

}  // namespace quillsafe::review
