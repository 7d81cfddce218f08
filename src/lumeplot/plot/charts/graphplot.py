"""Node-link charts of NetworkX graphs."""

from __future__ import annotations

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import GraphSeries

__all__ = ["graphplot"]


def _plain(value):
    return value.item() if hasattr(value, "item") else value


def graphplot(G, layout=None, edge_size=8, node_size=50):
    """Draw a graph with nodes at fixed positions, sized and widened by their "weight".

    Parameters
    ----------
    G : networkx.Graph
        Nodes and edges with their attribute mappings; not changed.
    layout : dict, optional
        Position (x, y) of every node; None places them on the unit circle.
    edge_size : float, default 8
        Width of an edge without weight, and the factor of an edge's weight.
    node_size : float, default 50
        Symbol size of a node without weight, and the factor of a node's weight.

    Returns
    -------
    Figure
        One graph series; the axes and the grid are hidden.
    """
    if layout is None:
        import networkx as nx  # only here: the import is slow and most charts never need it

        layout = nx.circular_layout(G, scale=1)
    positions = layout
    links = []
    for u, v in G.edges:
        link = {"source": u, "target": v}
        attributes = G.edges[u, v]
        if "weight" in attributes:
            weight = attributes["weight"]
            link["value"] = weight
            link["lineStyle"] = {"width": weight * edge_size}
        else:
            link["lineStyle"] = {"width": edge_size}
        links.append(link)
    nodes = []
    for n in G.nodes:
        position = positions[n]
        node = {"id": str(n), "name": str(n), "label": {"show": "true"}}
        node["x"], node["y"] = _plain(position[0]), _plain(position[1])
        attributes = G.nodes[n]
        if "weight" in attributes:
            node["value"] = attributes["weight"]
            node["symbolSize"] = attributes["weight"] * node_size
        else:
            node["symbolSize"] = node_size
        nodes.append(node)
    series = GraphSeries(
        name_="graph",
        layout="none",
        data=nodes,
        links=links,
        label={"position": "right", "formatter": "{b}"},
        roam=True,
        lineStyle={"color": "source", "curveness": 0.001},
        emphasis={"focus": "adjacency", "lineStyle": {"width": 10}},
    )
    return Figure(series=[series])
