// What the clients of this module share inside it; not part of its interface.
#pragma once

#include <cstddef>

namespace kelpwave::external::internal {

// A first-in, first-out list of nodes that live elsewhere (a waiting caller's own frame), linked
// through their `next` member, so that waiting costs no allocation. Not synchronised: its owner
// guards it.
template <class Node>
class Fifo {
 public:
  void Push(Node* n) {
    n->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
    ++size_;
  }
  // The oldest node, or null.
  Node* Pop() {
    Node* n = head_;
    if (n == nullptr) return nullptr;
    head_ = n->next;
    if (head_ == nullptr) tail_ = nullptr;
    --size_;
    return n;
  }
  size_t size() const { return size_; }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  size_t size_ = 0;
};

// The same as a doubly linked list (through `prev` and `next`), for nodes that may also leave
// from the middle. A node is on at most one such list at a time.
template <class Node>
class List {
 public:
  void PushBack(Node* n) {
    n->prev = tail_;
    n->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
    ++size_;
  }
  // `n` must be on this list.
  void Remove(Node* n) {
    (n->prev != nullptr ? n->prev->next : head_) = n->next;
    (n->next != nullptr ? n->next->prev : tail_) = n->prev;
    n->prev = n->next = nullptr;
    --size_;
  }
  // The oldest node, or null.
  Node* Front() const { return head_; }
  Node* PopFront() {
    Node* n = head_;
    if (n != nullptr) Remove(n);
    return n;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kelpwave::external::internal
