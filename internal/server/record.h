// Record field tables: each record type declares its fields once, and the body
// readers (JSON, form, multipart, XML) and the JSON writer all work from that one
// table. The tables are type-erased so that readers and writers are ordinary
// compiled code rather than templates instantiated per record.
//
// A record type T opts in by specialising RecordTraits<T> with a static `desc`:
//
//   template <> struct server::RecordTraits<models::Category> {
//     static const server::RecordDesc desc;
//   };
//   const server::RecordDesc server::RecordTraits<models::Category>::desc{{
//       server::Field<&models::Category::ID>("id", "ID"),
//       ...}};
//
// Thread-safety: descriptors are immutable after static initialisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace server {

struct RecordDesc;

enum class FieldKind {
  kInt64,  // std::int64_t
  kText,   // std::string
  kList,   // std::optional<std::vector<R>> of another record: null when unset, [] when empty
};

// Operations on a list field, erased over its element type.
struct ListOps {
  const RecordDesc* (*element)();             // the element's record table
  void (*create)(void* member);               // make the list exist (empty)
  bool (*exists)(const void* member);         // false: written as null
  std::size_t (*size)(const void* member);
  void* (*append)(void* member);              // adds a zero element, returns it
  const void* (*at)(const void* member, std::size_t i);
};

struct FieldDesc {
  std::string_view json_key;  // key in JSON bodies and replies
  std::string json_member;    // the key as replies write it, quoted, with its colon
  std::string_view name;      // key in form, multipart and XML bodies
  FieldKind kind;
  bool omit_empty;            // texts only: leave the key out of replies when empty
  void* (*member)(void* record);
  const void* (*cmember)(const void* record);
  const ListOps* list;        // kList only
};

struct RecordDesc {
  std::vector<FieldDesc> fields;  // in declaration order, which is the reply order
};

template <typename T>
struct RecordTraits;  // specialise with `static const RecordDesc desc;`

template <typename T>
concept Record = requires { RecordTraits<T>::desc; };

namespace detail {
template <typename T>
struct ListOpsFor {
  using List = std::optional<std::vector<T>>;
  static constexpr ListOps ops{
      [] { return &RecordTraits<T>::desc; },
      [](void* m) { static_cast<List*>(m)->emplace(); },
      [](const void* m) { return static_cast<const List*>(m)->has_value(); },
      [](const void* m) {
        auto* l = static_cast<const List*>(m);
        return l->has_value() ? (*l)->size() : std::size_t{0};
      },
      [](void* m) -> void* {
        auto* l = static_cast<List*>(m);
        if (!l->has_value()) l->emplace();
        return &(*l)->emplace_back();
      },
      [](const void* m, std::size_t i) -> const void* {
        return &(**static_cast<const List*>(m))[i];
      },
  };
};

template <typename>
struct MemberPointer;
template <typename R, typename M>
struct MemberPointer<M R::*> {
  using Record = R;
  using Type = M;
};

template <typename>
struct IsRecordList : std::false_type {};
template <typename E>
struct IsRecordList<std::optional<std::vector<E>>> : std::true_type {
  using Element = E;
};
}  // namespace detail

enum class Omit { kNever, kWhenEmpty };

// `"key":` with the key escaped as the JSON writer escapes texts. Written once
// per field rather than once per field of every record of every reply.
std::string JsonMemberPrefix(std::string_view json_key);

// Declares one field: Field<&Category::Name>("name", "Name"). The member must be
// an std::int64_t, an std::string or an std::optional<std::vector<R>> of a record R.
template <auto Member>
FieldDesc Field(std::string_view json_key, std::string_view name, Omit omit = Omit::kNever) {
  using R = typename detail::MemberPointer<decltype(Member)>::Record;
  using M = typename detail::MemberPointer<decltype(Member)>::Type;
  FieldDesc f{json_key,
              JsonMemberPrefix(json_key),
              name,
              FieldKind::kText,
              omit == Omit::kWhenEmpty,
              [](void* r) -> void* { return &(static_cast<R*>(r)->*Member); },
              [](const void* r) -> const void* { return &(static_cast<const R*>(r)->*Member); },
              nullptr};
  if constexpr (std::is_same_v<M, std::int64_t>) {
    f.kind = FieldKind::kInt64;
  } else if constexpr (std::is_same_v<M, std::string>) {
    f.kind = FieldKind::kText;
  } else {
    static_assert(detail::IsRecordList<M>::value, "unsupported field type");
    f.kind = FieldKind::kList;
    f.list = &detail::ListOpsFor<typename detail::IsRecordList<M>::Element>::ops;
  }
  return f;
}

}  // namespace server
