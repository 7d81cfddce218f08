"""Batched GAMI-Net subnetworks against a loop of separate networks.

A ``TensorLayer`` of S one-input subnetworks runs forward and backward on a
batch of 1,000 rows; beside it, S ``torch.nn.Sequential`` networks of the same
widths run on the same data one after the other (what a model without the
batched layer does).  Two threads.  Also timed: one training step of a
``pyGAMINet`` with the monotonicity penalty on and off (the price of the
second-order backward pass).

Target: the batched layer at most 0.6x the loop for S >= 50; S = 10 and the monotonicity step
are for scale.

Run: PYTHONPATH=src python benchmarks/bench_gaminet_layers.py
"""

import time

import torch
from torch import nn

from _report import report
from vantor.models.gaminet.layers import TensorLayer, pyGAMINet

BATCH = 1000
REPEATS = 20


def _best(step, repeats=REPEATS):
    step()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        step()
        times.append(time.perf_counter() - start)
    return min(times)


def _sequential(arch):
    widths = [1] + arch
    layers = []
    for a, b in zip(widths[:-1], widths[1:]):
        layers += [nn.Linear(a, b), nn.ReLU()]
    return nn.Sequential(*layers, nn.Linear(widths[-1], 1))


def bench_layer(n_subnets, arch):
    x = torch.randn(n_subnets, BATCH, 1)
    layer = TensorLayer(n_subnets, arch, 1, nn.ReLU(), "cpu")
    networks = [_sequential(arch) for _ in range(n_subnets)]

    def batched():
        layer.zero_grad()
        layer(x).sum().backward()

    def looped():
        for network in networks:
            network.zero_grad()
        torch.cat([network(x[k]) for k, network in enumerate(networks)], 1).sum().backward()

    return _best(batched), _best(looped)


def bench_mono_step(p=10):
    net = pyGAMINet(
        nfeature_index_list=list(range(p)), cfeature_index_list=[], num_classes_list=[],
        subnet_size_main_effect=[20], subnet_size_interaction=[20], activation_func=nn.ReLU(), heredity=True,
        mono_increasing_list=[0, 1], mono_decreasing_list=[2], boundary_clip=True,
        min_value=torch.full((p,), -3.0), max_value=torch.full((p,), 3.0), mu_list=torch.zeros(p),
        std_list=torch.ones(p), device="cpu",
    )
    net.init_interaction_blocks([(i, i + 1) for i in range(p - 1)])
    optimiser = torch.optim.Adam(net.parameters(), lr=1e-3)
    x, y = torch.randn(BATCH, p), torch.randn(BATCH, 1)

    def step(monotonicity):
        def run():
            optimiser.zero_grad()
            out = net(x.clone(), monotonicity=monotonicity, clarity=True)
            (net.mono_loss + net.clarity_loss).backward(retain_graph=True)
            (out - y).pow(2).mean().backward()
            optimiser.step()

        return run

    return _best(step(True)), _best(step(False))


def main():
    torch.set_num_threads(2)
    torch.manual_seed(0)
    print(f"TensorLayer forward+backward, batch {BATCH}, 2 threads (best of {REPEATS})")
    print(f"{'S':>5} {'widths':>9} {'batched ms':>11} {'loop ms':>9} {'ratio':>6}")
    for arch in ([20], [20, 20]):
        for n_subnets in (10, 50, 200):
            batched, looped = bench_layer(n_subnets, arch)
            print(f"{n_subnets:>5} {str(arch):>9} {batched * 1e3:>11.2f} {looped * 1e3:>9.2f} {batched / looped:>6.2f}")
            # One batched product per layer pays off from 50 subnetworks on; 10 is for scale.
            report(f"TensorLayer S={n_subnets} widths {arch} / loop of networks", batched / looped,
                   0.6 if n_subnets >= 50 else None, detail=f"{batched * 1e3:.2f} ms, loop {looped * 1e3:.2f} ms")
    on, off = bench_mono_step()
    print(f"pyGAMINet training step (p=10, 9 pairs): monotonicity on {on * 1e3:.2f} ms, "
          f"off {off * 1e3:.2f} ms, ratio {on / off:.2f}")
    report("pyGAMINet step, monotonicity on / off", on / off, None, detail=f"{on * 1e3:.2f} ms, {off * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
