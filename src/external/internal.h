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

}  // namespace kelpwave::external::internal
