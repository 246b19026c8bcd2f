// A Huffman encoder for the decoder's round trips. Its tree is kept apart from the decoder's:
// nodes in a vector, the weight order as a vector of node indexes, light end first.
#include <algorithm>
#include <cstddef>

#include "packages/tarnok/CompressionTestEncoders.h"
#include "packages/tarnok/Huffman.h"

namespace CompressionTest {
namespace {

constexpr int kNone = -1;

struct TreeNode {
    uint32_t value;
    uint32_t weight;
    int parent;
    int child;  // bit 0; the node after it in the order is bit 1
};

class EncoderTree {
public:
    explicit EncoderTree(const uint8_t* weights) {
        m_leaves.assign(kHuffmanSymbolCount, kNone);
        for (uint32_t symbol = 0; symbol < 256; ++symbol) {
            if (weights[symbol] != 0)
                Place(AddLeaf(symbol, weights[symbol]), 0);
        }
        m_order.insert(m_order.begin(), AddLeaf(kHuffmanEndSymbol, 1));
        m_order.insert(m_order.begin(), AddLeaf(kHuffmanNewValueSymbol, 1));
        for (size_t p = 0; p + 1 < m_order.size(); p += 2) {
            const int light = m_order[p];
            const int other = m_order[p + 1];
            const int parent = NewNode(0, m_nodes[light].weight + m_nodes[other].weight);
            m_nodes[parent].child = light;
            m_nodes[light].parent = m_nodes[other].parent = parent;
            Place(parent, p + 2);
        }
    }

    bool Has(uint32_t symbol) const { return m_leaves[symbol] != kNone; }

    // The code of a symbol, first bit to send first.
    std::vector<uint32_t> CodeOf(uint32_t symbol) const {
        std::vector<uint32_t> bits;
        for (int node = m_leaves[symbol]; m_nodes[node].parent != kNone; node = m_nodes[node].parent)
            bits.push_back(m_nodes[m_nodes[node].parent].child == node ? 0 : 1);
        std::reverse(bits.begin(), bits.end());
        return bits;
    }

    void Increment(uint32_t symbol) {
        for (int node = m_leaves[symbol]; node != kNone; node = m_nodes[node].parent) {
            const uint32_t weight = ++m_nodes[node].weight;
            const size_t from = Position(node);
            size_t to = from;
            while (to + 1 < m_order.size() && m_nodes[m_order[to + 1]].weight < weight)
                ++to;
            if (to != from)
                Exchange(from, to);
        }
    }

    void Insert(uint32_t value) {
        const int lightest = m_order.front();
        const int moved = NewNode(m_nodes[lightest].value, m_nodes[lightest].weight);
        const int added = NewNode(value, 0);
        m_nodes[moved].parent = m_nodes[added].parent = lightest;
        m_nodes[lightest].child = added;
        m_leaves[m_nodes[moved].value] = moved;
        m_leaves[value] = added;
        m_order.insert(m_order.begin(), {added, moved});
        Increment(value);
    }

private:
    int NewNode(uint32_t value, uint32_t weight) {
        m_nodes.push_back(TreeNode{value, weight, kNone, kNone});
        return int(m_nodes.size() - 1);
    }

    int AddLeaf(uint32_t symbol, uint32_t weight) {
        m_leaves[symbol] = NewNode(symbol, weight);
        return m_leaves[symbol];
    }

    // At the heavy end when no lighter than anything placed before, else before the first node
    // from position start on that weighs at least as much.
    void Place(int node, size_t start) {
        const uint32_t weight = m_nodes[node].weight;
        if (weight >= m_largest) {
            m_largest = weight;
            m_order.push_back(node);
            return;
        }
        size_t at = start;
        while (at < m_order.size() && m_nodes[m_order[at]].weight < weight)
            ++at;
        m_order.insert(m_order.begin() + ptrdiff_t(at), node);
    }

    size_t Position(int node) const {
        return size_t(std::find(m_order.begin(), m_order.end(), node) - m_order.begin());
    }

    // The nodes at two positions change places in the order and in the tree.
    void Exchange(size_t from, size_t to) {
        const int a = m_order[from];
        const int b = m_order[to];
        std::swap(m_order[from], m_order[to]);
        const int parentA = m_nodes[a].parent;
        const int parentB = m_nodes[b].parent;
        if (parentA == parentB) {
            m_nodes[parentA].child = m_order[from];
            return;
        }
        if (m_nodes[parentA].child == a)
            m_nodes[parentA].child = b;
        if (m_nodes[parentB].child == b)
            m_nodes[parentB].child = a;
        m_nodes[a].parent = parentB;
        m_nodes[b].parent = parentA;
    }

    std::vector<TreeNode> m_nodes;
    std::vector<int> m_order;
    std::vector<int> m_leaves;
    uint32_t m_largest = 0;
};

void PutCode(BitWriter& bits, const std::vector<uint32_t>& code) {
    for (uint32_t bit : code)
        bits.Put(bit, 1);
}

}  // namespace

Bytes HuffmanEncode(const Bytes& data, uint8_t type) {
    EncoderTree tree(KCompHuffmanWeights(type));
    BitWriter bits;
    bits.Put(type, 8);
    for (uint8_t byte : data) {
        if (tree.Has(byte)) {
            PutCode(bits, tree.CodeOf(byte));
            if (type == 0)
                tree.Increment(byte);
            continue;
        }
        PutCode(bits, tree.CodeOf(kHuffmanNewValueSymbol));
        bits.Put(byte, 8);
        tree.Insert(byte);
        tree.Increment(byte);
    }
    PutCode(bits, tree.CodeOf(kHuffmanEndSymbol));
    return bits.Finish();
}

}  // namespace CompressionTest
