#pragma once
// COM for the calling thread, held for a scope. On Windows the thread joins the
// multithreaded apartment; elsewhere there is nothing to do and the
// initialisation always succeeds.

class TComInit {
 public:
  TComInit();
  // Balances the initialisation only when it succeeded.
  ~TComInit();
  TComInit(const TComInit&) = delete;
  TComInit& operator=(const TComInit&) = delete;

  // False when the thread could not be initialised (for example because it
  // already belongs to a single-threaded apartment); work may still go on.
  bool Initialized() const { return zInitialized; }

 private:
  bool zInitialized = false;
};
