"""Starting frequency grid of one spectral bank."""

import torch


def init_omega(d, K, omega_range, seed, device, dtype):
    """Log-uniform grid of ``K`` frequencies for each of ``d`` features.

    The draw comes from a private CPU generator seeded with ``seed``, so the global random
    state is neither read nor advanced. The uniform draw is single precision and so is the
    grid's accuracy, whatever ``dtype`` is.
    """
    lo, hi = omega_range
    gen = torch.Generator(device="cpu")
    gen.manual_seed(int(seed))
    u = torch.rand((d, K), generator=gen).numpy()
    omega = lo * (hi / lo) ** u
    return torch.as_tensor(omega, dtype=dtype, device=device)
