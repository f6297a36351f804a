#pragma once
// Raising an event from inside a component. The handler may delete the
// component, or undo what it was doing (delete the port, close the link,
// open another connection). The components raise their events only once
// their own state has settled, through Raise, and go on with the call
// that raised it only when Raise says their present life still stands.

#include <memory>
#include <type_traits>
#include <utility>

class TLifeline {
public:
    TLifeline() = default;
    ~TLifeline() { *alive_ = false; }
    TLifeline(const TLifeline&) = delete;
    TLifeline& operator=(const TLifeline&) = delete;

    // Ends the present life (the port was deleted, the connection
    // replaced): every Raise under way returns false.
    void Renew()
    {
        *alive_ = false;
        alive_ = std::make_shared<bool>(true);
    }

    // Calls `handler` (a function, or an empty std::function that does
    // nothing) with `args`; true when this life still
    // stands afterwards. The handler is copied first, so that it survives
    // the deletion of whoever held it.
    template <class F, class... Args>
    bool Raise(const F& handler, Args&&... args) const
    {
        const std::shared_ptr<bool> alive = alive_;
        if constexpr (std::is_constructible_v<bool, const F&>) {
            if (!handler)
                return *alive;
        }
        const F h = handler;
        h(std::forward<Args>(args)...);
        return *alive;
    }

    // True while the life that was current when `Watch` was taken stands.
    class TWatch {
    public:
        bool Stands() const { return *alive_; }

    private:
        friend class TLifeline;
        explicit TWatch(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
        std::shared_ptr<bool> alive_;
    };
    TWatch Watch() const { return TWatch(alive_); }

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
