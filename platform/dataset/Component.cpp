/*
 * Keeps a tree of owned components and tells the owner and its other components of each arrival
 * and departure. Insertion puts the component in the list before the notices go out; removal flags
 * it, sends the notices, takes it off the list and only then frees it. A data module adds a
 * loading phase over its direct components, which ends in their Loaded calls.
 */
#include "platform/dataset/Component.h"

#include <algorithm>
#include <cctype>

#include "platform/dataset/Exception.h"

namespace kelvane {

// The size test comes first because std::equal reads as many characters of b as a has. Characters
// go in as unsigned char, since std::toupper is undefined for other negative values.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::toupper(x) == std::toupper(y);
         });
}

bool IsValidIdent(const std::string& name) {
  if (name.empty()) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  // A component made while its owner loads belongs to the design being loaded.
  if (owner_ != nullptr && owner_->IsLoading()) state_ |= csLoading;
}

TComponent::~TComponent() {
  // Set first, so that NotifyAll leaves out this component's own Notification while its parts go.
  state_ |= csDestroying;
  DestroyComponents();
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) RemoveComponent(*components_.back());
}

void TComponent::SetName(const std::string& name) {
  if (name == name_) return;
  if (!name.empty()) {
    if (!IsValidIdent(name)) DatabaseError("'" + name + "' is not a valid component name.");
    if (owner_ != nullptr) {
      const TComponent* other = owner_->FindComponent(name);
      // Finding itself is allowed, so a change of case alone, such as "table1" to "Table1",
      // passes.
      if (other != nullptr && other != this)
        DatabaseError("A component named " + name + " already exists.");
    }
  }
  name_ = name;
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  // Unnamed components hold an empty name too and would otherwise match.
  if (name.empty()) return nullptr;
  for (const auto& component : components_)
    if (SameText(component->Name(), name)) return component.get();
  return nullptr;
}

void TComponent::Notification(TComponent&, TOperation) {}

void TComponent::NotifyAll(TComponent& component, TOperation operation) {
  // Index-based: a handler may make further components, which appends to the list.
  for (size_t i = 0; i < components_.size(); ++i) {
    TComponent& other = *components_[i];
    if (!other.IsDestroying()) other.Notification(component, operation);
  }
  if (!IsDestroying()) Notification(component, operation);
}

void TComponent::InsertComponent(std::unique_ptr<TComponent> component) {
  TComponent& inserted = *component;
  components_.push_back(std::move(component));
  NotifyAll(inserted, opInsert);
}

void TComponent::RemoveComponent(TComponent& component) {
  auto it = std::find_if(components_.begin(), components_.end(),
                         [&](const auto& owned) { return owned.get() == &component; });
  if (it == components_.end()) return;
  component.state_ |= csDestroying;
  NotifyAll(component, opRemove);
  // The list may have changed during the notices; find the entry again.
  it = std::find_if(components_.begin(), components_.end(),
                    [&](const auto& owned) { return owned.get() == &component; });
  // The entry leaves the list before the destructor runs, so code called from there cannot meet
  // the emptied pointer.
  std::unique_ptr<TComponent> gone = std::move(*it);
  components_.erase(it);
  gone.reset();
}

void TComponent::SetLoadingState(bool loading) {
  if (loading)
    state_ |= csLoading;
  else
    state_ &= ~static_cast<uint32_t>(csLoading);
}

TDataModule::~TDataModule() {
  SetDestroyingState();
  DestroyComponents();
}

void TDataModule::BeginLoading() {
  SetLoadingState(true);
  for (int i = 0; i < ComponentCount(); ++i) Components(i)->SetLoadingState(true);
}

void TDataModule::EndLoading() {
  // Every flag is cleared before the first Loaded call: a dataset's Loaded opens it through
  // SetActive, which merely stores the wish while csLoading is set.
  for (int i = 0; i < ComponentCount(); ++i) Components(i)->SetLoadingState(false);
  SetLoadingState(false);
  for (int i = 0; i < ComponentCount(); ++i) Components(i)->Loaded();
  Loaded();
}

}  // namespace kelvane
