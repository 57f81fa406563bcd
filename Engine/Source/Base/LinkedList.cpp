/*
 * Works on link words inside the elements, with the list's own end link closing them into a ring.
 * The four insertions first call Unlink, so an element already listed through this link moves
 * instead of being in two places, and then share Link to join it to its neighbours. Bit 0 of next
 * tells the end link from an element, so elements must sit at even addresses.
 */
#include "Engine/Source/Base/LinkedList.h"

namespace {

uintptr_t Tagged(const ListLink* end) { return reinterpret_cast<uintptr_t>(end) | 1u; }
ListLink* Untagged(uintptr_t word) { return reinterpret_cast<ListLink*>(word & ~uintptr_t{1}); }

}  // namespace

LinkedList::LinkedList(size_t linkOffset) : linkOffset_(linkOffset) { ResetEnd(); }

LinkedList::LinkedList(LinkedList&& other) noexcept : linkOffset_(other.linkOffset_) {
    // An empty list's end link refers to itself, so copying it would leave this list pointing into
    // other.
    if (other.IsEmpty()) {
        ResetEnd();
        return;
    }
    end_ = other.end_;
    // The first element points back at the end link, the last one forward.
    LinkOf(Head())->prev = &end_;
    end_.prev->next = Tagged(&end_);
    other.ResetEnd();
}

void LinkedList::ResetEnd() {
    end_.prev = &end_;
    end_.next = Tagged(&end_);
}

void* LinkedList::Head() const {
    return IsEndWord(end_.next) ? nullptr : reinterpret_cast<void*>(end_.next);
}

void* LinkedList::Tail() const { return end_.prev == &end_ ? nullptr : ElementOfLink(end_.prev); }

void* LinkedList::Next(const void* element) const {
    uintptr_t next = LinkOf(element)->next;
    return IsEndWord(next) ? nullptr : reinterpret_cast<void*>(next);
}

void* LinkedList::Prev(const void* element) const {
    ListLink* prev = LinkOf(element)->prev;
    // The end link is not embedded in an element, so no element address may be computed from it.
    return prev == nullptr || prev == &end_ ? nullptr : ElementOfLink(prev);
}

void LinkedList::Link(ListLink* before, uintptr_t after, void* element) {
    ListLink* link = LinkOf(element);
    link->prev = before;
    link->next = after;
    before->next = reinterpret_cast<uintptr_t>(element);
    if (after & 1u)
        Untagged(after)->prev = link;
    else
        LinkOf(reinterpret_cast<void*>(after))->prev = link;
}

void LinkedList::AddHead(void* element) {
    Unlink(element);
    // The old head is read after the unlink; before it, the head could be the element itself.
    Link(&end_, end_.next, element);
}

void LinkedList::AddTail(void* element) {
    Unlink(element);
    Link(end_.prev, Tagged(&end_), element);
}

void LinkedList::InsertBefore(void* position, void* element) {
    Unlink(element);
    // The position must be linked and differ from element, whose links have just been cleared.
    Link(LinkOf(position)->prev, reinterpret_cast<uintptr_t>(position), element);
}

void LinkedList::InsertAfter(void* position, void* element) {
    Unlink(element);
    ListLink* at = LinkOf(position);
    Link(at, at->next, element);
}

void LinkedList::Unlink(void* element) {
    ListLink* link = LinkOf(element);
    if (link->prev == nullptr) return;
    // For a sole element both neighbours are the end link, which ends up referring to itself
    // again, the empty state.
    link->prev->next = link->next;
    if (link->next & 1u)
        Untagged(link->next)->prev = link->prev;
    else if (link->next != 0)
        LinkOf(reinterpret_cast<void*>(link->next))->prev = link->prev;
    link->prev = nullptr;
    link->next = 0;
}

void LinkedList::UnlinkAll() {
    void* element = Head();
    while (element != nullptr) {
        void* next = Next(element);
        ListLink* link = LinkOf(element);
        link->prev = nullptr;
        link->next = 0;
        element = next;
    }
    ResetEnd();
}
