// TComponent, TDataModule: the class library's component model.
//
// A component has a name and an owner. The owner owns its components: it holds them, frees
// them when it is freed (last made first) and tells every component it owns when one joins or
// leaves (Notification). A component made without an owner is held by whoever made it.
//
// Making a component goes in two steps, so that every notice reaches a fully built object:
//   TComponent::Create<T>(owner, args...)
//     1. constructs T (the constructor sees the owner but is not yet in its list),
//     2. inserts it into the owner's list; every component of the owner, the new one too,
//        gets Notification(new, opInsert),
//     3. calls the new component's AfterConstruction(); when that raises, the component is
//        removed and freed again and the error passes on.
// Removal runs the other way: the owner's components get Notification(gone, opRemove) while
// the leaving component is still whole, then it is destroyed.
//
// Loading: a data module makes the components of its design between BeginLoading and
// EndLoading. While loading, every component of the module carries csLoading; EndLoading
// clears it and calls Loaded() on each component in creation order, then on the module.
//
// Thread use: a component tree is used by one thread at a time.
// Invariants:
//   1. A component is in its owner's list exactly from step 2 until its removal notices.
//   2. Names of the components of one owner compare without regard to case; an empty name
//      is allowed for any number of components.
//   3. ComponentState holds csDestroying from the start of the owner's or the component's
//      destruction; no notice is sent to a component being destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

enum TOperation { opInsert, opRemove };

enum TComponentStateFlag : uint32_t {
  csLoading = 1u << 0,
  csDestroying = 1u << 1,
  csDesigning = 1u << 2,
};

class TComponent {
 public:
  // Makes a T owned by `owner` (which may be null: the caller then holds the result).
  template <class T, class... Args>
  static T& Create(TComponent& owner, Args&&... args) {
    auto component = std::make_unique<T>(&owner, std::forward<Args>(args)...);
    T& result = *component;
    owner.InsertComponent(std::move(component));
    try {
      result.AfterConstruction();
    } catch (...) {
      owner.RemoveComponent(result);  // a component that refuses to be made is not kept
      throw;
    }
    return result;
  }
  template <class T, class... Args>
  static std::unique_ptr<T> CreateUnowned(Args&&... args) {
    auto component = std::make_unique<T>(nullptr, std::forward<Args>(args)...);
    component->AfterConstruction();
    return component;
  }

  explicit TComponent(TComponent* owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  // Refuses a name that another component of the same owner has ("A component named %s
  // already exists.") or that is not an identifier ("'%s' is not a valid component name.").
  virtual void SetName(const std::string& name);
  uint32_t ComponentState() const { return state_; }
  bool IsLoading() const { return (state_ & csLoading) != 0; }
  bool IsDestroying() const { return (state_ & csDestroying) != 0; }

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(index).get(); }
  // The owned component of that name, without regard to case; null when there is none.
  TComponent* FindComponent(const std::string& name) const;

  // Frees an owned component now (removal notices first). Requires: `component` is owned.
  void RemoveComponent(TComponent& component);
  // Frees every owned component, last made first. A class whose components use its own
  // members calls this in its destructor, before those members go.
  void DestroyComponents();

  // Called once the component is whole and in its owner's list.
  virtual void AfterConstruction() {}
  // Called when the loading of the owner ends, in creation order.
  virtual void Loaded() {}
  // A component of the same owner joined (opInsert) or is about to leave (opRemove).
  virtual void Notification(TComponent& component, TOperation operation);

 protected:
  void SetLoadingState(bool loading);
  void SetDestroyingState() { state_ |= csDestroying; }

 private:
  friend class TDataModule;
  void InsertComponent(std::unique_ptr<TComponent> component);
  void NotifyAll(TComponent& component, TOperation operation);

  TComponent* owner_;
  std::string name_;
  uint32_t state_ = 0;
  std::vector<std::unique_ptr<TComponent>> components_;
};

// A component that holds the components of a design, made in a fixed order.
class TDataModule : public TComponent {
 public:
  explicit TDataModule(TComponent* owner) : TComponent(owner) {}
  ~TDataModule() override;

  // Frame the making of the design's components: BeginLoading, Create<...> in design order,
  // EndLoading. EndLoading calls Loaded on every component, then on the module.
  void BeginLoading();
  void EndLoading();
};

// Case-insensitive comparison of names (ASCII letters), as every name lookup of the class
// library does it.
bool SameText(const std::string& a, const std::string& b);
bool IsValidIdent(const std::string& name);

}  // namespace kelvane
