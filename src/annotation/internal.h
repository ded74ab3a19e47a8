// Internal to the annotation module: the grammar and the conversion of list and map values,
// open to the module's tests.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "types/types.h"

namespace kelpwave::annotation::internal {

using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

// One annotation of an entry, as written: views into the entry's text.
struct SplitAnnotation {
  std::string_view name;  // from the "@" up to the "(", verbatim
  Attributes attributes;  // in order of first appearance; a later value of a name replaces
};

using SplitAnnotations = std::vector<SplitAnnotation>;

// The annotations of `entry` (already trimmed of blanks), in order of first appearance; a later
// annotation of a name replaces the earlier one. Malformed text fails with an error quoting it.
types::Result<SplitAnnotations> splitAnnotation(std::string_view entry);
// The same into `out`, whose elements and their room are reused; `out` is left empty on failure.
types::Error splitAnnotation(std::string_view entry, SplitAnnotations& out);

// The attributes of the text between "(" and ")", added to `out`. `entry` is quoted in errors.
types::Error splitAnnotationAttribute(std::string_view text, std::string_view entry, Attributes& out);

// A list value "[a, b]" as a value of `list_type`: "Value is not contain %s" without the
// brackets, otherwise the result of convert::ConvertToType.
types::Result<types::Any> convertSlice(std::string_view value, const types::Type* list_type);
// A map value "{k: v, ...}" as a value of `map_type`: "Value is not contain %s" without the
// braces, "Map Value format k:v but %s" for an item that is not one key and one value.
types::Result<types::Any> convertMap(std::string_view value, const types::Type* map_type);

}  // namespace kelpwave::annotation::internal
