"""Parameter search of the two-channel fused kernel: exhaustive grid and Adam refinement.

Both optimise the same support-to-query objective: the ridge system is solved on the support
rows and judged on the held-out query rows. The weight alpha of the tree channel is searched
as rho = logit(alpha) and the ridge of the refinement as lam = softplus(theta).
"""

from __future__ import annotations

import math

import torch
import torch.nn.functional as F

from .heads import krr_solve


def _logit(p) -> float:
    """Logit of p clipped to [1e-06, 0.999999], so 0 and 1 stay finite."""
    q = min(max(float(p), 1e-06), 0.999999)
    return math.log(q / (1.0 - q))


def inv_softplus(y) -> float:
    """Inverse of softplus, with the input floored at 1e-06."""
    y = max(float(y), 1e-06)
    return math.log(math.expm1(y))


def r2_std(pred, y) -> float:
    """Coefficient of determination of two equal-size tensors (no guard for constant y)."""
    pred = pred.reshape(-1)
    y = y.reshape(-1)
    ss_res = torch.sum((pred - y) ** 2)
    ss_tot = torch.sum((y - y.mean()) ** 2)
    return float(1.0 - ss_res / ss_tot)


def _scalar(value, device, requires_grad=False):
    return torch.tensor(float(value), dtype=torch.float32, device=device,
                        requires_grad=requires_grad)


def _alpha_candidates(alpha_grid, use_xgb, use_rbf):
    if use_xgb and use_rbf:
        return list(alpha_grid)
    return [1.0] if use_xgb else [0.0]


def grid_fit(build_K, y_s, I_ss, y_q, cfg, log_beta0, use_xgb, use_rbf, device):
    """Exhaustive search over alpha x bandwidth multiplier x ridge on the query R^2.

    Each kernel pair is built once per (alpha, multiplier) and reused for every ridge; a
    later candidate wins only with a strictly higher score. Returns None without candidates.
    """
    alphas = _alpha_candidates(cfg.alpha_grid, use_xgb, use_rbf)
    mults = list(cfg.beta_mult_grid) if use_rbf else [1.0]
    best = None
    with torch.no_grad():
        for alpha in alphas:
            rho = _scalar(_logit(alpha), device)
            for mult in mults:
                lb = _scalar(log_beta0 + math.log(mult), device)
                K_ss, K_qs = build_K(rho, lb)
                for lam in cfg.lam_grid:
                    pred = krr_solve(K_ss, K_qs, y_s, _scalar(lam, device), I_ss)
                    score = r2_std(pred, y_q)
                    if best is None or score > best["score"]:
                        best = {"score": score, "rho": float(rho), "log_beta": float(lb),
                                "lam": float(lam), "alpha": alpha}
    return best


def adam_fit(build_K, tree, y_s, I_ss, y_q, cfg, init, use_xgb, use_rbf, device):
    """Adam refinement of ridge, mixture weight, bandwidth and the tree's trainable tensors.

    Runs exactly ``cfg.adam_steps`` full-batch steps from ``init``; the last step's
    parameters are the result.
    """
    both = use_xgb and use_rbf
    theta = _scalar(inv_softplus(init["lam"]), device, requires_grad=True)
    params = [theta]
    if both:
        rho = _scalar(init["rho"], device, requires_grad=True)
        params.append(rho)
    else:
        rho = _scalar(0.0, device)
    if use_rbf:
        log_beta = _scalar(init["log_beta"], device, requires_grad=True)
        params.append(log_beta)
    else:
        log_beta = _scalar(0.0, device)
    params.extend(tree.trainable_params())
    opt = torch.optim.Adam(params, lr=cfg.adam_lr)
    for _ in range(int(cfg.adam_steps)):
        opt.zero_grad()
        lam = F.softplus(theta)
        K_ss, K_qs = build_K(rho, log_beta)
        pred = krr_solve(K_ss, K_qs, y_s, lam, I_ss)
        loss = torch.mean((pred - y_q) ** 2)
        loss.backward()
        opt.step()
    with torch.no_grad():
        alpha = float(torch.sigmoid(rho)) if both else (1.0 if use_xgb else 0.0)
        return {"rho": float(rho), "log_beta": float(log_beta),
                "lam": float(F.softplus(theta)), "alpha": alpha}


def coarse_init(build_K, log_beta0, y_s, I_ss, y_q, lam_grid, alpha_grid, use_xgb, use_rbf,
                device, alpha_init=0.9):
    """Scan alpha x ridge at the median-heuristic bandwidth only (kept for callers' use)."""
    both = use_xgb and use_rbf
    alphas = [min(max(float(a), 0.001), 0.999)
              for a in _alpha_candidates(alpha_grid, use_xgb, use_rbf)]
    best_score, best_alpha, best_lam = None, None, None
    with torch.no_grad():
        lb = _scalar(log_beta0, device)
        for alpha in alphas:
            K_ss, K_qs = build_K(_scalar(_logit(alpha), device), lb)
            for lam in lam_grid:
                score = r2_std(krr_solve(K_ss, K_qs, y_s, _scalar(lam, device), I_ss), y_q)
                if best_score is None or score > best_score:
                    best_score, best_alpha, best_lam = score, alpha, float(lam)
    if best_score is None:
        return None
    start = best_alpha if both else min(max(float(alpha_init), 0.001), 0.999)
    return {"rho": _logit(start), "lam": best_lam, "alpha": best_alpha}

