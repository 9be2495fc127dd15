#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace Processor {

// A list of values that readers take whole, as one consistent snapshot, without waiting for its
// writers: for the registries' full-table readers, which must not hold the registry's locks
// while they walk thousands of entries.
//
// Copy-on-write in pages: the values sit in pages of kPageSize. A change copies the pages it
// touches (once per change, however many values it touches there) and the list of page
// pointers, and Publish makes the new list the one readers get, in one step. A published list
// and its pages never change again, so a reader walks its snapshot without any lock for as long
// as it holds it. A change costs a page or two and the page pointers (some 160 for 10,000
// values, copied as plain memory), not the whole list. Values are plain data (a pointer to a
// record that the owner keeps alive, the fields a reader filters on).
//
// Lifetimes: a page or a value that a change takes out is handed to the list it was last part
// of, and the published lists are chained from older to newer, so that a list goes only after
// every older one: whatever a reader's snapshot points to lives while the reader holds it.
// Retain hands the owner's own objects (the records removed) to the lists the same way.
//
// Threads: Add, Set, Remove, Retain, At, Size and Publish are the writer's side, serialised by
// the owner's lock. Read is safe from any thread at any time; it holds a leaf lock for the copy
// of one pointer, never anything else.
//
// Positions: Add appends at position Size(); Remove moves the last value into the freed
// position, so the owner keeps a map from value to position and fixes the moved value's.
template <class T>
class PagedSnapshot {
    static_assert(std::is_trivially_copyable_v<T>, "values are copied as plain memory");

public:
    static constexpr size_t kPageSize = 64;
    using Page = std::array<T, kPageSize>;

    // One published state of the list.
    class View {
    public:
        View() = default;
        View(const View& other) : pages_(other.pages_), size_(other.size_) {}
        View& operator=(const View&) = delete;
        ~View() {
            // A newer list that only this one held goes with it. A long chain is let go in a loop
            // rather than by recursion: the outermost destruction on a thread collects the next
            // list of each one that goes inside it, and lets them go one after another.
            if (!next_) return;
            thread_local std::vector<std::shared_ptr<const View>>* collecting = nullptr;
            if (collecting != nullptr) {
                collecting->push_back(std::move(next_));
                return;
            }
            std::vector<std::shared_ptr<const View>> queue;
            queue.push_back(std::move(next_));
            collecting = &queue;
            while (!queue.empty()) {
                std::shared_ptr<const View> v = std::move(queue.back());
                queue.pop_back();
                v.reset();
            }
            collecting = nullptr;
        }

        size_t size() const { return size_; }
        template <class F>
        void ForEach(F&& f) const {
            for (size_t i = 0; i < size_; ++i) f((*pages_[i / kPageSize])[i % kPageSize]);
        }

    private:
        friend class PagedSnapshot;
        std::vector<const Page*> pages_;
        size_t size_ = 0;
        // Set by the writer after publishing, never read by readers: what the next change took
        // out of this list, and the next list, kept by this one so that lists go oldest first.
        mutable std::vector<std::unique_ptr<Page>> replacedPages_;
        mutable std::vector<std::shared_ptr<const void>> retained_;
        mutable std::shared_ptr<const View> next_;
    };
    using ViewPtr = std::shared_ptr<const View>;

    PagedSnapshot() : published_(std::make_shared<const View>()) {}
    PagedSnapshot(const PagedSnapshot&) = delete;
    PagedSnapshot& operator=(const PagedSnapshot&) = delete;

    // The list as last published.
    ViewPtr Read() const {
        const std::lock_guard lock(publishMutex_);
        return published_;
    }

    // --- the writer's side: changes go to a draft until Publish ------------------------

    size_t Size() const { return draft_ ? draft_->size_ : published_->size_; }
    const T& At(size_t pos) const {
        const View& v = draft_ ? *draft_ : *published_;
        return (*v.pages_[pos / kPageSize])[pos % kPageSize];
    }

    // Appends the value; returns its position.
    size_t Add(const T& value) {
        View& v = Draft();
        const size_t pos = v.size_;
        if (pos % kPageSize == 0) {
            live_.push_back(std::make_unique<Page>());
            v.pages_.push_back(live_.back().get());
            made_.push_back(true);
        }
        Own(v, pos / kPageSize)[pos % kPageSize] = value;
        ++v.size_;
        return pos;
    }

    void Set(size_t pos, const T& value) {
        View& v = Draft();
        Own(v, pos / kPageSize)[pos % kPageSize] = value;
    }

    // Removes the value at pos; the last value, if another, moves to pos.
    void Remove(size_t pos) {
        View& v = Draft();
        const size_t last = v.size_ - 1;
        if (pos != last) {
            const T moved = At(last);
            Own(v, pos / kPageSize)[pos % kPageSize] = moved;
        }
        --v.size_;
        if (v.size_ % kPageSize == 0) {  // the last page is empty now
            if (!made_.back()) published_->replacedPages_.push_back(std::move(live_.back()));
            live_.pop_back();
            v.pages_.pop_back();
            made_.pop_back();
        }
    }

    // Keeps the object alive while any list published so far is held (a record a change took
    // out, which those lists still point to).
    void Retain(std::shared_ptr<const void> object) {
        published_->retained_.push_back(std::move(object));
    }

    // Makes the draft the list readers get. Returns the list it replaces (or null without a
    // draft): the caller lets it go after its own locks, since what only it held goes with it.
    [[nodiscard]] ViewPtr Publish() {
        if (!draft_) return nullptr;
        ViewPtr next = std::move(draft_);
        draft_.reset();
        made_.assign(live_.size(), false);
        published_->next_ = next;
        const std::lock_guard lock(publishMutex_);
        std::swap(published_, next);
        return next;
    }

private:
    // The draft, begun as a copy of the published page pointers.
    View& Draft() {
        if (!draft_) draft_ = std::make_shared<View>(*published_);
        return *draft_;
    }

    // Page i of the draft, copied first unless the draft made it.
    Page& Own(View& v, size_t i) {
        if (!made_[i]) {
            auto copy = std::make_unique<Page>(*v.pages_[i]);
            published_->replacedPages_.push_back(std::move(live_[i]));
            live_[i] = std::move(copy);
            v.pages_[i] = live_[i].get();
            made_[i] = true;
        }
        return *live_[i];
    }

    // The pages of the newest state (the draft's, else the published list's), owned here until
    // a change replaces them.
    std::vector<std::unique_ptr<Page>> live_;
    std::vector<bool> made_;       // page i made by the draft (so not yet seen by any reader)
    std::shared_ptr<View> draft_;  // null between changes
    mutable std::mutex publishMutex_;
    ViewPtr published_;  // guarded by publishMutex_; read without it by the writer alone
};

}  // namespace Processor
