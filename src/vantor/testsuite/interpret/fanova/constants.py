"""Names of the effect groups that a model exports, by the number of features an effect involves."""

EFFECT_NAME = {
    1: "main_effect",
    2: "interaction",
    3: "3_way_interaction",
    4: "4_way_interaction",
    5: "5_way_interaction",
}
