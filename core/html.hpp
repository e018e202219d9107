// HTML5 documents and CSS selectors on Modest. Parsing follows the HTML
// standard's error recovery; selector matches come in document order.
// A `Document` owns its tree; `Node`s are views into it and must not outlive
// it. Compiled selectors are immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

struct myhtml_tree_node;
struct mycss_selectors_list;

namespace velk_core::html {

class Selector;

class Node {
 public:
  Node() = default;
  explicit Node(myhtml_tree_node* n) : n_(n) {}

  bool valid() const { return n_ != nullptr; }
  bool is_element() const;
  bool is_text() const;
  // Lower-case tag name of an element ("td"); "" for other nodes.
  std::string_view name() const;
  std::optional<std::string_view> attr(std::string_view key) const;
  // Every attribute in source order.
  std::vector<std::pair<std::string_view, std::string_view>> attrs() const;
  // The concatenation of every text node beneath this one, in order.
  std::string text() const;
  // For a text node: its text.
  std::string_view own_text() const;
  std::string inner_html() const;
  std::string outer_html() const;

  // Descendant elements matching `selector`, in document order.
  std::vector<Node> select(const Selector& selector) const;
  std::optional<Node> select_first(const Selector& selector) const;

  std::vector<Node> children() const;         // every child node
  std::optional<Node> parent() const;

  bool operator==(const Node& o) const { return n_ == o.n_; }
  myhtml_tree_node* raw() const { return n_; }

 private:
  myhtml_tree_node* n_ = nullptr;
};

class Document {
 public:
  static Document parse(std::string_view html);
  // Parses `html` as the content of a body element.
  static Document parse_fragment(std::string_view html);

  // The root element (html).
  Node root() const;
  std::vector<Node> select(const Selector& selector) const;
  std::optional<Node> select_first(const Selector& selector) const;

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How deep the parser would nest the elements of `html`, read from its tags
// alone in one pass: an end tag closes what it would close, and formatting
// elements closed by another end count on, since the parser may open them
// again. The parser's own work grows with depth times length, so a caller
// that takes pages from anyone refuses a deep one before parsing it.
std::size_t nesting_depth(std::string_view html);

class Selector {
 public:
  static Result<Selector, std::string> compile(std::string_view css);

  Selector(Selector&&) noexcept;
  Selector& operator=(Selector&&) noexcept;
  ~Selector();

  mycss_selectors_list* raw() const { return list_; }
  bool is_list() const { return multi_; }  // holds several comma-separated selectors

 private:
  Selector(mycss_selectors_list* list, bool multi) : list_(list), multi_(multi) {}
  mycss_selectors_list* list_ = nullptr;
  bool multi_ = false;
};

// A selector of the program, compiled at first use. One that fails to compile
// is a programming error: the program stops with "valid static selector".
class LazySelector {
 public:
  constexpr explicit LazySelector(const char* css, const char* failure = "valid static selector")
      : css_(css), failure_(failure) {}
  const Selector& get() const;
  operator const Selector&() const { return get(); }  // NOLINT: reads like a selector

 private:
  const char* css_;
  const char* failure_;
  mutable std::once_flag once_;
  mutable Selector* compiled_ = nullptr;
};

}  // namespace velk_core::html
