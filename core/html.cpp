/*
 * Turns HTML text into a tree, finds elements in it with compiled CSS selectors and reads text,
 * attributes and markup back out. A Document borrows a parser and tree from a shared pool and
 * gives them back when destroyed, so the memory behind its nodes and string views is then reused
 * or freed. Selector::compile() and the Selector destructor share one global CSS parser under its
 * lock, while matching in run_selector() does not take that lock. nesting_depth() borrows from the
 * same pool but only counts tags, without building a tree, so it can run before Document::parse().
 */
#include "core/html.hpp"

#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <mycss/selectors/list.h>
#include <myhtml/myhtml.h>
#include <myhtml/serialization.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace velk_core::html {

namespace {

// The CSS parser state is not thread-safe; selectors compile under this lock.
// The compiled lists stay valid after it is released and are only read.
struct CssParser {
  std::mutex lock;
  mycss_t* css = nullptr;
  mycss_entry_t* entry = nullptr;
  CssParser() {
    css = mycss_create();
    mycss_init(css);
    entry = mycss_entry_create();
    mycss_entry_init(css, entry);
  }
};

CssParser& css_parser() {
  static CssParser* parser = new CssParser();  // lives as long as the selectors
  return *parser;
}

myhtml_tree_t* tree_of(myhtml_tree_node_t* n) { return n->tree; }

// Pre-order walk of the nodes strictly beneath `scope`.
template <class F>
void walk_below(myhtml_tree_node_t* scope, F f) {
  // Children come first, then siblings; with neither, the walk climbs until an ancestor has a next
  // sibling. For a scope holding a(b) and c it visits a, b, then c. Climbing back to the scope
  // ends the walk, before the scope's own siblings could be visited.
  myhtml_tree_node_t* n = myhtml_node_child(scope);
  while (n) {
    f(n);
    if (myhtml_tree_node_t* c = myhtml_node_child(n)) {
      n = c;
      continue;
    }
    while (n && n != scope && !myhtml_node_next(n)) n = myhtml_node_parent(n);
    if (!n || n == scope) break;
    n = myhtml_node_next(n);
  }
}

mystatus_t append_to_string(const char* buffer, size_t size, void* ctx) {
  static_cast<std::string*>(ctx)->append(buffer, size);
  return MyCORE_STATUS_OK;
}

// A null scope gives no matches. `include_scope` decides whether the scope node itself may be a
// result: Node::select() wants descendants only, Document::select() also lets the root match.
std::vector<Node> run_selector(myhtml_tree_node_t* scope, const Selector& selector, bool include_scope) {
  std::vector<Node> out;
  if (!scope) return out;
  modest_finder_t* finder = modest_finder_create_simple();
  myhtml_collection_t* found = nullptr;
  modest_finder_by_selectors_list(finder, scope, selector.raw(), &found);
  if (found) {
    if (!selector.is_list()) {
      out.reserve(found->length);
      for (size_t i = 0; i < found->length; ++i) {
        if (!include_scope && found->list[i] == scope) continue;
        out.emplace_back(found->list[i]);
      }
    } else {
      // A selector list finds per selector; put the union back in document order.
      std::unordered_set<myhtml_tree_node_t*> hits(found->list, found->list + found->length);
      // The walk leaves the scope out, so it is added first, as document order has it. The set
      // also drops repeats: an element matched by both parts of "td, .x" comes out once.
      if (include_scope && hits.count(scope)) out.emplace_back(scope);
      walk_below(scope, [&](myhtml_tree_node_t* n) {
        if (hits.count(n)) out.emplace_back(n);
      });
    }
    myhtml_collection_destroy(found);
  }
  modest_finder_destroy(finder, true);
  return out;
}

// Modest recovers silently from some broken selectors ("td[", "a >", "a,");
// these structural checks refuse them.
bool well_formed(std::string_view css) {
  // Only brackets, quotes, empty items and the end of the text are checked; the CSS parser judges
  // the rest. `last` is the latest character outside quotes that is not a blank, so "a >" ends
  // with '>' and is refused, "a," leaves the second item empty, and "td[" leaves a bracket open.
  int brackets = 0, parens = 0;
  char quote = 0;
  bool item_has_content = false;
  char last = 0;
  for (char c : css) {
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        break;
      case '[':
        ++brackets;
        break;
      case ']':
        if (--brackets < 0) return false;
        break;
      case '(':
        ++parens;
        break;
      case ')':
        if (--parens < 0) return false;
        break;
      case ',':
        // A comma inside brackets or parentheses, as in ":not(a, b)", does not start a new item.
        if (brackets == 0 && parens == 0) {
          if (!item_has_content) return false;
          item_has_content = false;
        }
        break;
      default:
        break;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != ',') {
      item_has_content = true;
      last = c;
    } else if (c == ',') {
      last = c;
    }
  }
  if (quote || brackets || parens || !item_has_content) return false;
  return last != '>' && last != '+' && last != '~' && last != ',' && last != ':';
}

// A list can come back from the parser and still be marked bad, either as a whole or on one entry
// in a selector's chain, so both levels are looked at.
bool flagged_bad(const mycss_selectors_list_t* list) {
  if (list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) return true;
  for (size_t i = 0; i < list->entries_list_length; ++i) {
    for (auto* e = list->entries_list[i].entry; e; e = e->next) {
      if (e->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) return true;
    }
  }
  return false;
}

}  // namespace

// --- Node ------------------------------------------------------------------

bool Node::is_element() const {
  if (!n_) return false;
  auto tag = myhtml_node_tag_id(n_);
  return tag != MyHTML_TAG__TEXT && tag != MyHTML_TAG__COMMENT && tag != MyHTML_TAG__DOCTYPE &&
         tag != MyHTML_TAG__UNDEF && tag != MyHTML_TAG__END_OF_FILE;
}

bool Node::is_text() const { return n_ && myhtml_node_tag_id(n_) == MyHTML_TAG__TEXT; }

std::string_view Node::name() const {
  if (!is_element()) return {};
  size_t len = 0;
  const char* s = myhtml_tag_name_by_id(tree_of(n_), myhtml_node_tag_id(n_), &len);
  return s ? std::string_view(s, len) : std::string_view{};
}

std::optional<std::string_view> Node::attr(std::string_view key) const {
  if (!n_) return std::nullopt;
  myhtml_tree_attr_t* a = myhtml_attribute_by_key(n_, key.data(), key.size());
  if (!a) return std::nullopt;
  size_t len = 0;
  const char* v = myhtml_attribute_value(a, &len);
  // An attribute without a value, such as a bare `disabled`, gives an empty view, which callers
  // can tell from the none of an absent one.
  return v ? std::string_view(v, len) : std::string_view{};
}

std::vector<std::pair<std::string_view, std::string_view>> Node::attrs() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  if (!n_) return out;
  for (myhtml_tree_attr_t* a = myhtml_node_attribute_first(n_); a; a = myhtml_attribute_next(a)) {
    size_t kl = 0, vl = 0;
    const char* k = myhtml_attribute_key(a, &kl);
    const char* v = myhtml_attribute_value(a, &vl);
    out.emplace_back(k ? std::string_view(k, kl) : std::string_view{}, v ? std::string_view(v, vl) : std::string_view{});
  }
  return out;
}

std::string_view Node::own_text() const {
  if (!is_text()) return {};
  size_t len = 0;
  const char* s = myhtml_node_text(n_, &len);
  return s ? std::string_view(s, len) : std::string_view{};
}

std::string Node::text() const {
  std::string out;
  if (!n_) return out;
  if (is_text()) return std::string(own_text());
  walk_below(n_, [&](myhtml_tree_node_t* n) {
    if (myhtml_node_tag_id(n) == MyHTML_TAG__TEXT) {
      size_t len = 0;
      const char* s = myhtml_node_text(n, &len);
      if (s) out.append(s, len);
    }
  });
  return out;
}

std::string Node::inner_html() const {
  std::string out;
  if (!n_) return out;
  // Each child is serialized with its whole subtree, but the node's own tags are not, which is the
  // difference from outer_html().
  for (myhtml_tree_node_t* c = myhtml_node_child(n_); c; c = myhtml_node_next(c)) {
    myhtml_serialization_tree_callback(c, append_to_string, &out);
  }
  return out;
}

std::string Node::outer_html() const {
  std::string out;
  if (n_) myhtml_serialization_tree_callback(n_, append_to_string, &out);
  return out;
}

std::vector<Node> Node::select(const Selector& selector) const { return run_selector(n_, selector, false); }

std::optional<Node> Node::select_first(const Selector& selector) const {
  auto all = select(selector);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  if (!n_) return out;
  for (myhtml_tree_node_t* c = myhtml_node_child(n_); c; c = myhtml_node_next(c)) out.emplace_back(c);
  return out;
}

std::optional<Node> Node::parent() const {
  if (!n_) return std::nullopt;
  myhtml_tree_node_t* p = myhtml_node_parent(n_);
  if (!p) return std::nullopt;
  return Node(p);
}

// --- Document --------------------------------------------------------------

namespace {

// A parser and its tree are costly to make (several MB of tables and pools),
// so finished ones are cleaned and kept for the next document. Each pair is
// used by one document at a time, whatever the thread.
struct ParserPair {
  myhtml_t* parser = nullptr;
  myhtml_tree_t* tree = nullptr;
};

// Limits only idle pairs, not those in use: if the pool is empty and 20 live documents all go
// away, 16 pairs are kept and 4 destroyed.
constexpr std::size_t kIdleParsersKept = 16;

struct ParserPool {
  std::mutex lock;
  std::vector<ParserPair> idle;
};

ParserPool& parser_pool() {
  static ParserPool* pool = new ParserPool();  // documents may outlive other statics
  return *pool;
}

ParserPair acquire_parser() {
  auto& pool = parser_pool();
  {
    // The lock covers only the list; the slow creation below runs outside it, so threads may make
    // new pairs at the same time.
    std::lock_guard guard(pool.lock);
    if (!pool.idle.empty()) {
      ParserPair p = pool.idle.back();
      pool.idle.pop_back();
      return p;
    }
  }
  ParserPair p;
  p.parser = myhtml_create();
  myhtml_init(p.parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  p.tree = myhtml_tree_create();
  myhtml_tree_init(p.tree, p.parser);
  return p;
}

void release_parser(ParserPair p) {
  // Cleaning comes before the pair is shared, so that acquire_parser() hands out empty trees. From
  // here on, nodes and views into the old document are invalid.
  myhtml_tree_clean(p.tree);
  auto& pool = parser_pool();
  {
    std::lock_guard guard(pool.lock);
    if (pool.idle.size() < kIdleParsersKept) {
      pool.idle.push_back(p);
      return;
    }
  }
  myhtml_tree_destroy(p.tree);
  myhtml_destroy(p.parser);
}

}  // namespace

struct Document::Impl {
  ParserPair pair = acquire_parser();
  myhtml_tree_t* tree = pair.tree;
  ~Impl() { release_parser(pair); }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete: a unique_ptr needs the full type to delete it. A
// moved-from Document holds no Impl, so it may only be assigned to or destroyed.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The page with every NUL byte replaced by U+FFFD, as the HTML standard
// reads one in most places. The library's own replacement of a NUL in text
// leaves a stray byte of a following multi-byte character behind, so that
// a page of valid UTF-8 gave text that is not.
std::string without_nul(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  // Copies the stretch up to the next NUL, then the three-byte replacement, and goes on after the
  // NUL, so 'a', NUL, 'b' grows from 3 bytes to 5. Without another NUL the rest is copied and the
  // loop ends.
  for (std::size_t at = 0;;) {
    const auto nul = html.find('\0', at);
    out.append(html.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) return out;
    out.append(kReplacementCharacter);
    at = nul + 1;
  }
}

}  // namespace

Document Document::parse(std::string_view html) {
  auto impl = std::make_unique<Impl>();
  const std::string text = without_nul(html);
  myhtml_parse(impl->tree, MyENCODING_UTF_8, text.data(), text.size());
  return Document(std::move(impl));
}

namespace {

// These elements have no end tag; pushed onto the open list they would stay there and inflate the
// depths counted after them.
bool is_void_tag(myhtml_tag_id_t id) {
  switch (id) {
    case MyHTML_TAG_AREA: case MyHTML_TAG_BASE: case MyHTML_TAG_BR: case MyHTML_TAG_COL: case MyHTML_TAG_EMBED:
    case MyHTML_TAG_HR: case MyHTML_TAG_IMG: case MyHTML_TAG_INPUT: case MyHTML_TAG_KEYGEN: case MyHTML_TAG_LINK:
    case MyHTML_TAG_META: case MyHTML_TAG_PARAM: case MyHTML_TAG_SOURCE: case MyHTML_TAG_TRACK: case MyHTML_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// An end tag does not reach past these to close what lies above them.
bool is_scope_boundary(myhtml_tag_id_t id) {
  switch (id) {
    case MyHTML_TAG_APPLET: case MyHTML_TAG_CAPTION: case MyHTML_TAG_HTML: case MyHTML_TAG_TABLE: case MyHTML_TAG_TD:
    case MyHTML_TAG_TH: case MyHTML_TAG_MARQUEE: case MyHTML_TAG_OBJECT: case MyHTML_TAG_TEMPLATE:
      return true;
    default:
      return false;
  }
}

// Closed by another element's end: the parser may open it again later.
bool is_formatting_tag(myhtml_tag_id_t id) {
  switch (id) {
    case MyHTML_TAG_A: case MyHTML_TAG_B: case MyHTML_TAG_BIG: case MyHTML_TAG_CODE: case MyHTML_TAG_EM:
    case MyHTML_TAG_FONT: case MyHTML_TAG_I: case MyHTML_TAG_NOBR: case MyHTML_TAG_S: case MyHTML_TAG_SMALL:
    case MyHTML_TAG_STRIKE: case MyHTML_TAG_STRONG: case MyHTML_TAG_TT: case MyHTML_TAG_U:
      return true;
    default:
      return false;
  }
}

struct DepthCount {
  std::vector<myhtml_tag_id_t> open;
  std::size_t reopenable = 0;
  std::size_t deepest = 0;
};

void* count_depth(myhtml_tree_t*, myhtml_token_node_t* token, void* ctx) {
  auto& count = *static_cast<DepthCount*>(ctx);
  const myhtml_tag_id_t id = myhtml_token_node_tag_id(token);
  if (id == MyHTML_TAG__UNDEF || id == MyHTML_TAG__TEXT || id == MyHTML_TAG__COMMENT || id == MyHTML_TAG__DOCTYPE ||
      id == MyHTML_TAG__END_OF_FILE) {
    return ctx;
  }
  if (!myhtml_token_node_is_close(token)) {
    if (!is_void_tag(id)) count.open.push_back(id);
    // `reopenable` never goes down, so the result leans towards too deep rather than too shallow.
    // After p, b and i open and p closes, b and i count as reopenable; the next p gives 1 + 2 = 3.
    count.deepest = std::max(count.deepest, count.open.size() + count.reopenable);
    return ctx;
  }
  // Searches from the innermost element outwards. A match closes it and the elements inside it; an
  // end tag that meets a boundary first, such as a div end inside an open table, changes nothing.
  // The comparison comes before the boundary test so that a table's own end tag still closes it.
  for (std::size_t i = count.open.size(); i-- > 0;) {
    if (count.open[i] == id) {
      for (std::size_t j = i + 1; j < count.open.size(); ++j) {
        if (is_formatting_tag(count.open[j])) ++count.reopenable;
      }
      count.open.resize(i);
      break;
    }
    if (is_scope_boundary(count.open[i])) break;
  }
  return ctx;
}

}  // namespace

std::size_t nesting_depth(std::string_view html) {
  // Without a tree, the tokenizer reads "<![CDATA[" after an earlier token
  // by waiting on a tree builder that does not exist, and crashes. With no
  // open element in a foreign namespace (none is known here) such a section
  // is a bogus comment up to the next ">", as "<!?" is: the same tokens.
  std::string rewritten;
  // Copies only when needed. `rewritten` is declared outside this block because `html` points into
  // it until the parse is done.
  if (html.find("<![") != std::string_view::npos) {
    rewritten.assign(html);
    for (auto at = rewritten.find("<!["); at != std::string::npos; at = rewritten.find("<![", at + 3))
      rewritten[at + 2] = '?';
    html = rewritten;
  }
  ParserPair pair = acquire_parser();
  DepthCount count;
  myhtml_tree_parse_flags_set(pair.tree, MyHTML_TREE_PARSE_FLAGS_WITHOUT_BUILD_TREE);
  myhtml_callback_before_token_done_set(pair.tree, &count_depth, &count);
  myhtml_parse(pair.tree, MyENCODING_UTF_8, html.data(), html.size());
  // `count` lives on this stack frame and the tree goes back to the pool, so the callback must be
  // removed first. With the flag set above left in place, the next document to get this tree could
  // be parsed without nodes.
  myhtml_callback_before_token_done_set(pair.tree, nullptr, nullptr);
  myhtml_tree_parse_flags_set(pair.tree, MyHTML_TREE_PARSE_FLAGS_CLEAN);
  release_parser(pair);
  return count.deepest;
}

Document Document::parse_fragment(std::string_view html) {
  auto impl = std::make_unique<Impl>();
  const std::string text = without_nul(html);
  // In a body context leading white space is kept, while tags that have no place there, such as a
  // bare td, are dropped and their text stays.
  myhtml_parse_fragment(impl->tree, MyENCODING_UTF_8, text.data(), text.size(), MyHTML_TAG_BODY,
                        MyHTML_NAMESPACE_HTML);
  return Document(std::move(impl));
}

Node Document::root() const { return Node(myhtml_tree_get_node_html(impl_->tree)); }

std::vector<Node> Document::select(const Selector& selector) const {
  return run_selector(myhtml_tree_get_node_html(impl_->tree), selector, true);
}

std::optional<Node> Document::select_first(const Selector& selector) const {
  auto all = select(selector);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// --- Selector --------------------------------------------------------------

Result<Selector, std::string> Selector::compile(std::string_view css) {
  auto& p = css_parser();
  // Held to the end of the function, since freeing a rejected list also goes through the shared
  // entry.
  std::lock_guard guard(p.lock);
  if (!well_formed(css)) return err("invalid selector: " + std::string(css));
  mystatus_t status = MyCSS_STATUS_OK;
  mycss_selectors_list_t* list =
      mycss_selectors_parse(mycss_entry_selectors(p.entry), MyENCODING_UTF_8, css.data(), css.size(), &status);
  if (!list || status != MyCSS_STATUS_OK || flagged_bad(list)) {
    if (list) mycss_selectors_list_destroy(mycss_entry_selectors(p.entry), list, true);
    return err("invalid selector: " + std::string(css));
  }
  // More than one entry, as "td, th" has, makes run_selector() restore document order.
  return Selector(list, list->entries_list_length > 1);
}

Selector::Selector(Selector&& o) noexcept : list_(std::exchange(o.list_, nullptr)), multi_(o.multi_) {}
Selector& Selector::operator=(Selector&& o) noexcept {
  std::swap(list_, o.list_);
  multi_ = o.multi_;
  return *this;
}
Selector::~Selector() {
  // A moved-from selector has to return before the lock: compile() moves one into its result while
  // still holding this mutex, which is not recursive.
  if (!list_) return;
  auto& p = css_parser();
  std::lock_guard guard(p.lock);
  mycss_selectors_list_destroy(mycss_entry_selectors(p.entry), list_, true);
}

const Selector& LazySelector::get() const {
  // Threads that arrive during the first call wait until it is done; later calls only read the
  // pointer.
  std::call_once(once_, [this] {
    auto s = Selector::compile(css_);
    if (!s) {
      std::fprintf(stderr, "%s: %s\n", failure_, s.error().c_str());
      std::abort();
    }
    // Never deleted, so the returned reference stays valid until the program ends.
    compiled_ = new Selector(std::move(s).value());
  });
  return *compiled_;
}

}  // namespace velk_core::html
