// Type traits shared by the JSON layer, the field tables and the SQL layer. No dependencies, so
// json (below the field tables) can use them too.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace fields {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct is_smart_ptr : std::false_type {};
template <class T>
struct is_smart_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct is_smart_ptr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// A map with text keys (ordered, so its JSON form is stable).
template <class T>
struct is_str_map : std::false_type {};
template <class V, class C, class A>
struct is_str_map<std::map<std::string, V, C, A>> : std::true_type {};

// Byte strings kept as they are in a blob column.
using Bytes = std::vector<uint8_t>;

}  // namespace fields
