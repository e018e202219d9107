// The object representation of a parsed JSON value: entries kept in the
// order they were added (the order the exact writer emits), found by key in
// constant time.
//
// Small objects, the records of everyday answers, are searched in place.
// From `kIndexFrom` entries on, an open-addressing table of entry positions
// answers instead, so building or reading an object of n keys costs n steps,
// not n². The table holds positions, not pointers: copies and moves keep it
// valid as they are. It is kept up to date by every change and never built
// by a lookup, so a const object may be read from several threads at once.
// Keys are hashed under a key drawn by the process, so a document cannot be
// made of keys that all fall on one slot.
//
// The interface is the one the JSON library expects of its object type
// (find, count, at, operator[], emplace, insert, erase), over the entries'
// own iterators.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk_core::json {

// SipHash of `key` under a random key of the process.
std::uint64_t key_hash(std::string_view key);

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap : private std::vector<std::pair<const Key, T>, Allocator> {
  using Container = std::vector<std::pair<const Key, T>, Allocator>;

  // Lookups take anything that reads as text, never an iterator.
  template <class K>
  static constexpr bool is_key_v = std::is_convertible_v<const K&, std::string_view>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = typename Container::value_type;
  using allocator_type = typename Container::allocator_type;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = typename Container::reference;
  using const_reference = typename Container::const_reference;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using key_compare = std::equal_to<>;

  // Objects below this many entries have no table.
  static constexpr size_type kIndexFrom = 16;

  IndexedMap() noexcept = default;
  explicit IndexedMap(const Allocator& alloc) noexcept : Container(alloc) {}
  // Equal keys keep their first entry.
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : Container(alloc) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>) {
      reserve(static_cast<size_type>(std::distance(first, last)));
    }
    for (; first != last; ++first) emplace(first->first, first->second);
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : IndexedMap(init.begin(), init.end(), alloc) {}
  IndexedMap(const IndexedMap&) = default;
  IndexedMap& operator=(const IndexedMap& other) {
    if (this != &other) {
      IndexedMap copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  IndexedMap(IndexedMap&& other) noexcept
      : Container(static_cast<Container&&>(other)), slots_(std::move(other.slots_)) {
    other.forget();
  }
  IndexedMap& operator=(IndexedMap&& other) noexcept {
    if (this != &other) {
      static_cast<Container&>(*this) = static_cast<Container&&>(other);
      slots_ = std::move(other.slots_);
      other.forget();
    }
    return *this;
  }

  using Container::begin;
  using Container::cbegin;
  using Container::cend;
  using Container::crbegin;
  using Container::crend;
  using Container::empty;
  using Container::end;
  using Container::get_allocator;
  using Container::rbegin;
  using Container::rend;
  using Container::size;

  // Positions are stored in 32 bits.
  size_type max_size() const noexcept {
    return std::min<size_type>(Container::max_size(), std::numeric_limits<std::uint32_t>::max() - 1);
  }

  void reserve(size_type entries) {
    Container::reserve(entries);
    if (entries >= kIndexFrom && slots_.size() < table_size_for(entries)) rebuild(table_size_for(entries));
  }

  void clear() noexcept {
    Container::clear();
    slots_.clear();
  }

  template <class K, std::enable_if_t<is_key_v<K>, int> = 0>
  iterator find(const K& key) {
    return begin() + static_cast<difference_type>(position(key));
  }
  template <class K, std::enable_if_t<is_key_v<K>, int> = 0>
  const_iterator find(const K& key) const {
    return cbegin() + static_cast<difference_type>(position(key));
  }
  template <class K, std::enable_if_t<is_key_v<K>, int> = 0>
  size_type count(const K& key) const {
    return position(key) == size() ? 0 : 1;
  }
  template <class K, std::enable_if_t<is_key_v<K>, int> = 0>
  bool contains(const K& key) const {
    return position(key) != size();
  }

  template <class K, std::enable_if_t<is_key_v<K>, int> = 0>
  T& at(const K& key) {
    const auto at = position(key);
    if (at == size()) throw std::out_of_range("key not found");
    return Container::operator[](at).second;
  }
  template <class K, std::enable_if_t<is_key_v<K>, int> = 0>
  const T& at(const K& key) const {
    const auto at = position(key);
    if (at == size()) throw std::out_of_range("key not found");
    return Container::operator[](at).second;
  }

  template <class K, std::enable_if_t<is_key_v<K>, int> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key)).first->second;
  }
  template <class K, std::enable_if_t<is_key_v<K>, int> = 0>
  const T& operator[](const K& key) const {
    return at(key);
  }

  // Adds an entry at the end unless the key is there already; `key` and
  // `args` are used only when the entry is added.
  template <class K, class... Args, std::enable_if_t<is_key_v<K>, int> = 0>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    const auto at = position(key);
    if (at != size()) return {begin() + static_cast<difference_type>(at), false};
    if (size() >= max_size()) throw std::length_error("object too large");
    // The table grows first: when either step throws, the object is as it was.
    make_room_for_one();
    Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
    if (!slots_.empty()) place(size() - 1);
    return {std::prev(end()), true};
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K, std::enable_if_t<is_key_v<K>, int> = 0>
  size_type erase(const K& key) {
    const auto at = position(key);
    if (at == size()) return 0;
    erase(begin() + static_cast<difference_type>(at));
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto offset = std::distance(begin(), first);
    const auto removed = std::distance(first, last);
    // The keys are const: the entries after the gap are rebuilt in place.
    for (auto it = first; std::next(it, removed) != end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    Container::resize(size() - static_cast<size_type>(removed));
    rebuild(size() >= kIndexFrom ? table_size_for(size()) : 0);
    return begin() + offset;
  }

  friend bool operator==(const IndexedMap& a, const IndexedMap& b) {
    return static_cast<const Container&>(a) == static_cast<const Container&>(b);
  }
  friend auto operator<=>(const IndexedMap& a, const IndexedMap& b) {
    return static_cast<const Container&>(a) <=> static_cast<const Container&>(b);
  }

 private:
  static std::size_t hash_of(std::string_view key) { return static_cast<std::size_t>(key_hash(key)); }

  // A power of two at least twice the entries: probes stay short.
  static size_type table_size_for(size_type entries) {
    size_type slots = 2 * kIndexFrom;
    while (slots < 2 * entries) slots *= 2;
    return slots;
  }

  // The entry's position, or size() when the key is absent.
  template <class K>
  size_type position(const K& key) const {
    const std::string_view wanted(key);
    const Container& entries = *this;
    if (slots_.empty()) {
      for (size_type i = 0; i < entries.size(); ++i) {
        if (entries[i].first == wanted) return i;
      }
      return entries.size();
    }
    const size_type mask = slots_.size() - 1;
    for (size_type at = hash_of(wanted) & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) return entries.size();
      if (entries[slot - 1].first == wanted) return slot - 1;
    }
  }

  // Slots hold position + 1; 0 is a free slot. Either there is no table or
  // every entry is in it, with at least twice as many slots as entries.
  void place(size_type position) {
    const size_type mask = slots_.size() - 1;
    size_type at = hash_of(Container::operator[](position).first) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(position + 1);
  }

  // A table no larger than the storage held is rebuilt in place and cannot
  // throw (erasing relies on it); a larger one is allocated before the old
  // one is let go.
  void rebuild(size_type slots) {
    if (slots == 0) {
      std::vector<std::uint32_t>().swap(slots_);
      return;
    }
    if (slots <= slots_.capacity()) {
      slots_.resize(slots);
      std::fill(slots_.begin(), slots_.end(), 0);
    } else {
      std::vector<std::uint32_t> table(slots, 0);
      slots_.swap(table);
    }
    for (size_type i = 0; i < size(); ++i) place(i);
  }

  void make_room_for_one() {
    const size_type entries = size() + 1;
    if (entries >= kIndexFrom && slots_.size() < 2 * entries) rebuild(table_size_for(entries));
  }

  void forget() noexcept {
    Container::clear();
    slots_.clear();
  }

  std::vector<std::uint32_t> slots_;
};

}  // namespace velk_core::json
