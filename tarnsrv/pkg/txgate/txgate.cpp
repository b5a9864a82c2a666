#include "tarnsrv/pkg/txgate/txgate.h"

namespace txgate {
namespace {
// A context carries at most one running transaction, under this key.
const ctx::Key<TxGate*> txGateKey{"txgate"};
}  // namespace

TxGate::TxGate(sqldb::Tx* tx, ctx::Context c) : Txx(tx), gctx_(ctx::WithValue(c, txGateKey, this)) {}

TxGate* FromContext(const ctx::Context& c) {
  TxGate* const* g = c.value(txGateKey);
  return g ? *g : nullptr;
}

errs::Error DBGWithTx(const ctx::Context& c, DBGetter& getter, const TxFn& fn) {
  if (TxGate* g = FromContext(c)) {
    // Joined: the transaction belongs to the outer call; nothing begins, commits or locks here.
    if (g->Err) return g->Err;
    g->SetErr(fn(g));
    return g->Err;
  }
  auto got = getter.GetDB(c);
  if (!got.ok()) return got.error();
  std::shared_ptr<sqldb::DB> db = got.value();
  if (!db) return errs::New("GetDB returned nil DB");
  // Declared before the transaction so the handle is given back after commit or rollback.
  struct Release {
    DBGetter& g;
    std::shared_ptr<sqldb::DB> db;
    ~Release() { g.ReleaseDB(db); }
  } release{getter, db};

  auto tx = db->Begin(c);
  if (!tx.ok()) return tx.error();
  std::unique_ptr<sqldb::Tx> txx = std::move(tx).value();
  TxGate gate(txx.get(), c);
  try {
    gate.SetErr(fn(&gate));
  } catch (...) {
    // The exception is what the caller sees; the rollback ends the transaction either way.
    (void)txx->Rollback();
    throw;
  }
  if (gate.Err) {
    // gate.Err is the failure to report; the rollback ends the transaction either way.
    (void)txx->Rollback();
    return gate.Err;
  }
  return txx->Commit();
}

}  // namespace txgate
