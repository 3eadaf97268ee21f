// The object type of json::OrderedJson: keys kept in the order they were first given, as
// nlohmann's ordered_map keeps them (same iteration, same bytes written, a key given twice
// keeps its first place and takes its last value), but found through a table of positions
// once an object holds more than a few keys. The library's own ordered map walks every key
// for each lookup, so reading one object of n keys cost n² comparisons: a config.json with
// 80,000 keys kept the collector in its reader for 19 seconds.
//
// Every operation that finds, adds or removes a key is one of the members below, which keep
// the table in step; the vector's own push_back, insert, resize and the like would leave the
// table behind and are not for use.
#pragma once

#include <bit>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace dovrel::json {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct ObjectMap : std::vector<std::pair<const Key, T>, Allocator> {
  static_assert(std::is_same_v<Key, std::string>, "keys are looked up as text");

  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  ObjectMap() = default;
  explicit ObjectMap(const Allocator& alloc) : Container(alloc) {}
  template <class It>
  ObjectMap(It first, It last, const Allocator& alloc = Allocator()) : Container(first, last, alloc) {
    Reindex();
  }
  ObjectMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : Container(init, alloc) {
    Reindex();
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    if (const size_type at = Position(key); at < this->size()) return {this->begin() + at, false};
    Container::emplace_back(std::forward<K>(key), std::forward<T>(t));
    Added();
    return {std::prev(this->end()), true};
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](std::string_view key) const { return at(key); }

  T& at(std::string_view key) {
    const auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  const T& at(std::string_view key) const {
    const auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  iterator find(std::string_view key) { return this->begin() + Position(key); }
  const_iterator find(std::string_view key) const { return this->begin() + Position(key); }
  size_type count(std::string_view key) const { return Position(key) < this->size() ? 1 : 0; }

  size_type erase(std::string_view key) {
    const auto it = find(key);
    if (it == this->end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto gone = std::distance(first, last);
    const auto offset = std::distance(this->begin(), first);
    // The key is const: each later entry is rebuilt in place, as the library's map does.
    for (auto it = first; std::next(it, gone) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, gone))};
    }
    Container::resize(this->size() - static_cast<size_type>(gone));
    Reindex();  // every later position moved
    return this->begin() + offset;
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    if (const size_type at = Position(value.first); at < this->size()) return {this->begin() + at, false};
    Container::push_back(value);
    Added();
    return {std::prev(this->end()), true};
  }
  template <class InputIt,
            class = std::enable_if_t<std::is_convertible_v<
                typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

  void clear() noexcept {
    Container::clear();
    slots_.clear();
  }

 private:
  // Up to this many keys a walk is as quick as the table and costs no memory: most objects
  // are records of a few fixed keys.
  static constexpr size_type kIndexFrom = 16;

  std::string_view KeyAt(size_type p) const { return Container::operator[](p).first; }

  // The slot holding key, or the empty slot where it would go. The table is never more than
  // half full, so a probe always ends.
  size_type Slot(std::string_view key) const {
    const size_type mask = slots_.size() - 1;
    for (size_type i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
      const size_type s = slots_[i];
      if (s == 0 || KeyAt(s - 1) == key) return i;
    }
  }

  // Where key is, or size() when it is not there.
  size_type Position(std::string_view key) const {
    if (slots_.empty()) {
      for (size_type i = 0; i < this->size(); ++i) {
        if (KeyAt(i) == key) return i;
      }
      return this->size();
    }
    const size_type s = slots_[Slot(key)];
    return s == 0 ? this->size() : s - 1;
  }

  // The entry just appended goes into the table, growing it first when it would be more
  // than half full.
  void Added() {
    if (this->size() < kIndexFrom) return;
    if (slots_.empty() || this->size() * 2 > slots_.size()) return Reindex();
    slots_[Slot(this->back().first)] = this->size();
  }

  // The table made anew from the entries; a key listed twice (a range given so) is found at
  // its first place, as a walk would find it.
  void Reindex() {
    slots_.clear();
    if (this->size() < kIndexFrom) return;
    slots_.assign(std::bit_ceil(this->size() * 2), 0);
    for (size_type p = 0; p < this->size(); ++p) {
      size_type& s = slots_[Slot(KeyAt(p))];
      if (s == 0) s = p + 1;
    }
  }

  // Each slot holds an entry's position plus one, 0 for none; empty while the map is small.
  // Positions, not pointers, so a copy or a move of the entries keeps the table valid.
  std::vector<size_type> slots_;
};

}  // namespace dovrel::json
