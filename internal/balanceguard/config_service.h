#pragma once
// The settings the balance guard engine reads itself, as the configuration service serves them.
// Getters never fail: a missing or unreadable setting gives its built-in fallback.
//
//   bool hold = !cfg.GetLoadwardenDisableChargerPausing();   // false unless configured
//
// Implementations must be safe from any thread.
namespace loadwarden::balanceguard {

class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // The loadwarden setting "disable_charger_pausing": keep a charger at the lowest current
  // instead of pausing it. False when absent.
  virtual bool GetLoadwardenDisableChargerPausing() const = 0;
};

}  // namespace loadwarden::balanceguard
