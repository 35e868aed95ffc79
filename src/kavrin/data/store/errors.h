// The catalogue store's named failures. Callers compare with base::Is, which looks through
// wrapping; the media API maps them to statuses.
#pragma once

#include "base/error.h"

namespace kavrin::store {

// A row that an operation must read or change does not exist.
inline const base::Sentinel ErrNotFound{"not found"};
// A row with the same unique name or key is already there.
inline const base::Sentinel ErrAlreadyExists{"already exists"};
// A new library order that does not list every library exactly once.
inline const base::Sentinel ErrLibraryOrder{"the order must list every library once"};
// An item kind or field name that the store does not know; wrapped with the offending name.
inline const base::Sentinel ErrUnknownField{"unknown field"};
// A job that does not exist (or is no longer in the state the operation needs).
inline const base::Sentinel ErrJobNotFound{"job not found"};
// Deleting the only profile.
inline const base::Sentinel ErrLastProfile{"the last profile cannot be deleted"};
// Removing or demoting the only admin profile.
inline const base::Sentinel ErrLastAdmin{"there has to be at least one admin"};
// A delete request for a kind of item the store cannot delete.
inline const base::Sentinel ErrUnknownDeleteKind{"unknown kind to delete"};

}  // namespace kavrin::store
