// SPDX-License-Identifier: LGPL-2.1-or-later
// The transitions of a listed volume's life (the table is in
// volume_life.h). Each one is a switch over every state, so a state added
// later is a compiler warning in each of them.
#include "storage/volume_life.h"

#include <glib.h>

using State = VolumeLife::State;
using Step = VolumeLife::Step;

VolumeLife::VolumeLife (bool release_running)
    : state_ (release_running ? State::Deferred : State::SettingUp)
{
}

void
VolumeLife::move (State to)
{
  state_ = to;
  // Nobody holds it: it would have been released instead.
  g_assert (state_ != State::SetUpLeaving || in_use_);
}

VolumeLife::Step
VolumeLife::release_completed ()
{
  switch (state_) {
  case State::Deferred:
    move (State::SettingUp);
    return Step::StartSetup;
  case State::DeferredLeaving:
    move (State::SettingUpLeaving);
    return Step::StartSetup;
  case State::SettingUp:
  case State::SetUp:
  case State::SettingUpLeaving:
  case State::SetUpLeaving:
    // A record listed while no release of its volume ran cannot see one
    // complete: its own release removes it.
    break;
  }
  g_assert_not_reached ();
  return Step::None;
}

VolumeLife::Step
VolumeLife::setup_over ()
{
  switch (state_) {
  case State::SettingUp:
    move (State::SetUp);
    return Step::EmitHeld;
  case State::SettingUpLeaving:
    if (!in_use_)
      return Step::Release;
    move (State::SetUpLeaving);
    return Step::None;
  case State::Deferred:
  case State::DeferredLeaving:
  case State::SetUp:
  case State::SetUpLeaving:
    // A set-up that did not start, or is over already.
    break;
  }
  g_assert_not_reached ();
  return Step::None;
}

VolumeLife::Step
VolumeLife::announced_gone ()
{
  switch (state_) {
  case State::Deferred:
    move (State::DeferredLeaving);
    return Step::None;
  case State::SettingUp:
    move (State::SettingUpLeaving);
    return Step::None;
  case State::SetUp:
    if (!in_use_)
      return Step::Release;
    move (State::SetUpLeaving);
    return Step::None;
  case State::DeferredLeaving:
  case State::SettingUpLeaving:
  case State::SetUpLeaving:
    return Step::None;
  }
  g_assert_not_reached ();
  return Step::None;
}

bool
VolumeLife::announced_usable ()
{
  switch (state_) {
  case State::DeferredLeaving:
    move (State::Deferred);
    return true;
  case State::SettingUpLeaving:
    move (State::SettingUp);
    return true;
  case State::SetUpLeaving:
    move (State::SetUp);
    return true;
  case State::Deferred:
  case State::SettingUp:
  case State::SetUp:
    return false;
  }
  g_assert_not_reached ();
  return false;
}

VolumeLife::Step
VolumeLife::user_left ()
{
  in_use_ = false;
  if (state_ == State::SetUpLeaving)
    return Step::Release;
  return Step::None;
}

void
VolumeLife::user_came ()
{
  in_use_ = true;
}

bool
VolumeLife::setup_pending () const
{
  return state_ == State::Deferred || state_ == State::SettingUp || state_ == State::DeferredLeaving
         || state_ == State::SettingUpLeaving;
}

bool
VolumeLife::release_requested () const
{
  return state_ == State::DeferredLeaving || state_ == State::SettingUpLeaving
         || state_ == State::SetUpLeaving;
}
