/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A listed volume's life, from the status event that lists it to its
// release: the states of a disk record and the events that move it, in one
// place. volume_events.cpp, storage_setup.cpp and volume_manager.cpp ask
// for a transition by its event and do what it returns (start the set-up,
// emit the signals held back, release the volume); nothing else changes
// the state. All of it runs under the volume manager's lock
// (docs/lock-order.md).
//
// The states, with the flags of the record they replace:
//
//   state               set-up   set-up    release    in use
//                       pending  deferred  requested
//   DEFERRED            yes      yes       no         either
//   SETTING_UP          yes      no        no         either
//   SET_UP              no       no        no         either
//   DEFERRED_LEAVING    yes      yes       yes        either
//   SETTING_UP_LEAVING  yes      no        yes        either
//   SET_UP_LEAVING      no       no        yes        yes
//
// No other combination occurs: a deferred set-up is always pending, and a
// set-up volume whose release is requested while nobody uses it is
// released at once. A release ends the record (it is removed from the
// table), so "released" is the end of a life, not a state of it.
//
// The transitions, by event:
//
//   listed            -> DEFERRED while a release of the same volume is
//                        still running (so the storage manager sees the
//                        release complete first), else -> SETTING_UP and
//                        the set-up starts
//   release completed DEFERRED -> SETTING_UP, DEFERRED_LEAVING ->
//                        SETTING_UP_LEAVING: the set-up starts
//   set-up over       (completed, failed, or could not start)
//                     SETTING_UP -> SET_UP: the signals held back are
//                        emitted; SETTING_UP_LEAVING -> SET_UP_LEAVING
//                        while used, else released: the held signals are
//                        dropped
//   announced gone    (unavailable or exiting) DEFERRED, SETTING_UP ->
//                        their _LEAVING state; SET_UP -> SET_UP_LEAVING
//                        while used, else released; a _LEAVING state stays
//   announced usable  a _LEAVING state -> the state without: the release is
//                        withdrawn, so set-up and release calls stay
//                        paired; others stay
//   user left         SET_UP_LEAVING -> released; others stay
//   user came         no state changes; the volume is marked in use
//
// Any other event in a state (a set-up completing twice, a release
// completing for a volume whose set-up did not wait for it) is a fault of
// the volume manager and fails its g_assert.
//
// Not states, and data of the record: whether a user holds the volume (one
// flag, not a count: volume_manager_used_storage and _unused_storage), and
// what the record holds back while its set-up is pending (the signals due,
// the indexer's readiness for the volume).
#pragma once

class VolumeLife {
public:
  enum class State {
    DEFERRED,
    SETTING_UP,
    SET_UP,
    DEFERRED_LEAVING,
    SETTING_UP_LEAVING,
    SET_UP_LEAVING,
  };

  // What the volume manager does after a transition.
  enum class Step {
    NONE,
    START_SETUP,
    // The signals held back during the set-up are due now.
    EMIT_HELD,
    // The volume is released and its record removed.
    RELEASE_VOLUME,
  };

  // Listed: DEFERRED when @release_running, else SETTING_UP (the caller
  // starts the set-up).
  explicit VolumeLife (bool release_running);

  Step release_completed ();
  Step setup_over ();
  Step announced_gone ();
  // Returns true when a requested release was withdrawn.
  bool announced_usable ();
  Step user_left ();
  void user_came ();

  State state () const { return state_; }
  // Status signals and the indexer's readiness are held back meanwhile.
  bool setup_pending () const;
  bool release_requested () const;

private:
  void move (State to);

  State state_;
  bool in_use_ = false;
};
