// SPDX-License-Identifier: LGPL-2.1-or-later
// The transitions of a listed volume's life (the table is in
// volume_life.h). Each one is a switch over every state, so a state added
// later is a compiler warning in each of them.
#include "storage/volume_life.h"

#include <glib.h>

using State = VolumeLife::State;
using Step = VolumeLife::Step;

VolumeLife::VolumeLife (bool release_running)
    : state_ (release_running ? State::DEFERRED : State::SETTING_UP)
{
}

void
VolumeLife::move (State to)
{
  state_ = to;
  // Nobody holds it: it would have been released instead.
  g_assert (state_ != State::SET_UP_LEAVING || in_use_);
}

VolumeLife::Step
VolumeLife::release_completed ()
{
  switch (state_) {
  case State::DEFERRED:
    move (State::SETTING_UP);
    return Step::START_SETUP;
  case State::DEFERRED_LEAVING:
    move (State::SETTING_UP_LEAVING);
    return Step::START_SETUP;
  case State::SETTING_UP:
  case State::SET_UP:
  case State::SETTING_UP_LEAVING:
  case State::SET_UP_LEAVING:
    // A record listed while no release of its volume ran cannot see one
    // complete: its own release removes it.
    break;
  }
  g_assert_not_reached ();
  return Step::NONE;
}

VolumeLife::Step
VolumeLife::setup_over ()
{
  switch (state_) {
  case State::SETTING_UP:
    move (State::SET_UP);
    return Step::EMIT_HELD;
  case State::SETTING_UP_LEAVING:
    if (!in_use_)
      return Step::RELEASE_VOLUME;
    move (State::SET_UP_LEAVING);
    return Step::NONE;
  case State::DEFERRED:
  case State::DEFERRED_LEAVING:
  case State::SET_UP:
  case State::SET_UP_LEAVING:
    // A set-up that did not start, or is over already.
    break;
  }
  g_assert_not_reached ();
  return Step::NONE;
}

VolumeLife::Step
VolumeLife::announced_gone ()
{
  switch (state_) {
  case State::DEFERRED:
    move (State::DEFERRED_LEAVING);
    return Step::NONE;
  case State::SETTING_UP:
    move (State::SETTING_UP_LEAVING);
    return Step::NONE;
  case State::SET_UP:
    if (!in_use_)
      return Step::RELEASE_VOLUME;
    move (State::SET_UP_LEAVING);
    return Step::NONE;
  case State::DEFERRED_LEAVING:
  case State::SETTING_UP_LEAVING:
  case State::SET_UP_LEAVING:
    return Step::NONE;
  }
  g_assert_not_reached ();
  return Step::NONE;
}

bool
VolumeLife::announced_usable ()
{
  switch (state_) {
  case State::DEFERRED_LEAVING:
    move (State::DEFERRED);
    return true;
  case State::SETTING_UP_LEAVING:
    move (State::SETTING_UP);
    return true;
  case State::SET_UP_LEAVING:
    move (State::SET_UP);
    return true;
  case State::DEFERRED:
  case State::SETTING_UP:
  case State::SET_UP:
    return false;
  }
  g_assert_not_reached ();
  return false;
}

VolumeLife::Step
VolumeLife::user_left ()
{
  in_use_ = false;
  if (state_ == State::SET_UP_LEAVING)
    return Step::RELEASE_VOLUME;
  return Step::NONE;
}

void
VolumeLife::user_came ()
{
  in_use_ = true;
}

bool
VolumeLife::setup_pending () const
{
  return state_ == State::DEFERRED || state_ == State::SETTING_UP
         || state_ == State::DEFERRED_LEAVING || state_ == State::SETTING_UP_LEAVING;
}

bool
VolumeLife::release_requested () const
{
  return state_ == State::DEFERRED_LEAVING || state_ == State::SETTING_UP_LEAVING
         || state_ == State::SET_UP_LEAVING;
}
